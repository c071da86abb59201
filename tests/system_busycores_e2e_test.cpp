// The built tavrin against the paced ecfsim in real time while every core of the machine runs a
// busy process: the download must still end with status 0, the in-process file byte for byte,
// and no package sent again. It runs alone, as it loads the whole machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/realtime_run.h"

namespace {

using namespace test::realtime;

TEST(RealTime, MfWhileEveryCoreIsBusy) {
    const std::string expected = inProcess(kRandomMf, kMf);
    test::TempDir dir;
    RealPrinter printer(dir, kRandomMf);
    std::vector<pid_t> burners;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < cores; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        burners.push_back(pid);
    }
    const test::RunResult run = test::RunBinary(TAVRIN_BINARY, kMf, dir.path(), {{1, printer.wiring}});
    for (pid_t pid : burners) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(run, log, 1);
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
}

}  // namespace
