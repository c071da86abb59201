// The look for programs that hold a serial device open without a lock, made as a port is opened:
// one pass over /proc on a host with a few thousand processes.
//
//   BM_LockFreeHolders/N   N idle child processes besides whatever runs on the host; one of them
//                          holds the slave side of a pseudo-terminal open, and the look must name
//                          exactly that one (anything else fails the benchmark)
//
//   BM_LooksAtOnce/N       N looks at the same moment, as N tavrin opening their ports together
//                          do (bench/fleet.sh N): N pairs of a pty's far end (master and slave
//                          open, as ecfsim keeps them) and a process that holds the slave and
//                          looks for its holders as a run does (the look shared among the runs
//                          waiting at once, shared_look.h), which must find none
//
// Reported: wall time per look (goal: under 50 ms with a few thousand processes) and the number of
// processes on the host during the look; for the looks at once, the slowest look's wall time and
// the median one's (the cost that each run of a fleet pays before its first request; goals: a
// worst of at most 50 ms for 256 at once, 200 ms for 1,024).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/posix/serial_diagnosis.h"
#include "platform/posix/shared_look.h"

namespace {

int CountProcesses() {
    int count = 0;
    if (DIR* d = opendir("/proc")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
                ++count;
        closedir(d);
    }
    return count;
}

void BM_LockFreeHolders(benchmark::State& state) {
    int master = -1, slave = -1;
    char name[64];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    struct stat st;
    fstat(slave, &st);
    std::vector<pid_t> children;
    const int n = int(state.range(0));
    int ready[2];
    if (pipe(ready) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // The first child keeps the slave open, as `cat /dev/pts/N` would; the others hold
            // only what a small idle program holds. Each says when it has let the master go: till
            // then it is the other end of the cable.
            close(master);
            if (i != 0)
                close(slave);
            close(ready[0]);
            const char c = 1;
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            close(ready[1]);
            pause();
            _exit(0);
        }
        if (pid < 0)
            break;
        children.push_back(pid);
    }
    close(ready[1]);
    char c;
    for (std::size_t i = 0; i < children.size() && read(ready[0], &c, 1) == 1; ++i) {
    }
    close(ready[0]);
    const std::string expected =
        "holders_bench (pid " + std::to_string(children.empty() ? 0 : children[0]) + ")";
    state.counters["processes"] = CountProcesses();
    for (auto _ : state) {
        const std::vector<std::string> holders = pc::hostline::lockFreeHoldersOf(st.st_rdev, getpid(), {});
        if (holders.size() != 1 || holders[0] != expected) {
            state.SkipWithError(("found: " + pc::hostline::join(holders)).c_str());
            break;
        }
    }
    for (pid_t pid : children)
        kill(pid, SIGKILL);
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    close(slave);
    close(master);
}
BENCHMARK(BM_LockFreeHolders)->Arg(1)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_LooksAtOnce(benchmark::State& state) {
    const int n = int(state.range(0));
    int go[2], done[2];
    if (pipe(go) != 0 || pipe(done) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            break;
        const pid_t end = fork();
        if (end == 0) {
            pause();  // the far end: master and slave kept open
            _exit(0);
        }
        const pid_t looker = fork();
        if (looker == 0) {
            close(master);
            struct stat st;
            fstat(slave, &st);
            double at;
            while (read(go[0], &at, sizeof at) == sizeof at) {
                const timespec until{time_t(at), long((at - double(time_t(at))) * 1e9)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
                const double begun = Now();
                const std::atomic<bool> stop{false};
                const bool none = pc::hostline::sharedLockFreeHoldersOf(st.st_rdev, getpid(), stop).empty();
                const double took = none ? Now() - begun : -1;
                if (write(done[1], &took, sizeof took) != sizeof took)
                    _exit(1);
            }
            _exit(0);
        }
        close(master);
        close(slave);
        if (end > 0)
            children.push_back(end);
        if (looker > 0)
            children.push_back(looker);
    }
    const int lookers = int(children.size() / 2);
    state.counters["processes"] = CountProcesses();
    for (auto _ : state) {
        const double at = Now() + 0.2;
        for (int i = 0; i < lookers; ++i)
            if (write(go[1], &at, sizeof at) != sizeof at)
                break;
        std::vector<double> took;
        double t;
        for (int i = 0; i < lookers && read(done[0], &t, sizeof t) == sizeof t; ++i)
            took.push_back(t);
        if (took.size() != std::size_t(lookers) || *std::min_element(took.begin(), took.end()) < 0) {
            state.SkipWithError("a look found a holder, or did not report");
            break;
        }
        std::sort(took.begin(), took.end());
        state.SetIterationTime(took.back());
        state.counters["median_ms"] = took[took.size() / 2] * 1e3;
    }
    close(go[1]);
    for (pid_t pid : children)
        kill(pid, SIGKILL);
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    close(go[0]);
    close(done[0]);
    close(done[1]);
}
BENCHMARK(BM_LooksAtOnce)->Arg(256)->Arg(1024)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
