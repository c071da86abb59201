// A running ecfsim, the simulated printer in real time, with its stdout and stderr on pipes: for the
// tests that drive it as a user would.
#ifndef TESTS_SUPPORT_ECFSIM_PROCESS_H
#define TESTS_SUPPORT_ECFSIM_PROCESS_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test {

class Ecfsim {
  public:
    explicit Ecfsim(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            std::vector<char*> argv{const_cast<char*>(ECFSIM_BINARY)};
            for (const std::string& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(ECFSIM_BINARY, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~Ecfsim() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        close(m_err);
    }

    // The first line on stdout, within `ms`.
    std::string line(int ms = 5000) {
        std::string s;
        char c;
        while (readWithin(m_out, &c, ms) && c != '\n') {
            s += c;
        }
        return s;
    }
    std::string allStderr() {
        std::string s;
        char c;
        while (readWithin(m_err, &c, 5000)) {
            s += c;
        }
        return s;
    }
    // The exit status after SIGTERM (or after it ends by itself when `signal` is false).
    int finish(bool signal) {
        if (signal) {
            kill(m_pid, SIGTERM);
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static bool readWithin(int fd, char* c, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1 && read(fd, c, 1) == 1;
    }

  private:
    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    bool m_reaped = false;
};

}  // namespace test

#endif
