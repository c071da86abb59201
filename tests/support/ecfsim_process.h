// A running ecfsim, the simulated printer in real time, for the tests that drive it as a user
// would: its stdout and stderr kept apart (child_process.h).
#ifndef TESTS_SUPPORT_ECFSIM_PROCESS_H
#define TESTS_SUPPORT_ECFSIM_PROCESS_H

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace test {

class Ecfsim : public ChildProcess {
  public:
    explicit Ecfsim(const std::vector<std::string>& args) : ChildProcess(withBinary(args), ".") {}

    // The first line on stdout (the pty's path, or "listening on HOST:PORT"), within `ms`.
    std::string line(int ms = 5000) { return readLine(ms); }
    // What it said on stderr until it ended (within 5 s; it is killed after that).
    std::string allStderr() {
        ChildProcess::finish(5000);
        return err;
    }
    // The exit status after SIGTERM (or after it ends by itself when `signal` is false).
    int finish(bool signal) {
        if (signal)
            this->signal(SIGTERM);
        ChildProcess::finish(10000);
        return code;
    }

    // One byte from `fd` within `ms`.
    static bool readWithin(int fd, char* c, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1 && read(fd, c, 1) == 1;
    }

  private:
    static std::vector<std::string> withBinary(std::vector<std::string> args) {
        args.insert(args.begin(), ECFSIM_BINARY);
        return args;
    }
};

}  // namespace test

#endif
