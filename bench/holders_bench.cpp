// The look for programs that hold a serial device open without a lock, made as a port is opened:
// one pass over /proc on a host with a few thousand processes.
//
//   BM_LockFreeHolders/N   N idle child processes besides whatever runs on the host; one of them
//                          holds the slave side of a pseudo-terminal open, and the look must name
//                          exactly that one (anything else fails the benchmark)
//
// Reported: wall time per look (goal: under 50 ms with a few thousand processes) and the number of
// processes on the host during the look.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/host_diagnosis.h"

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

}  // namespace

BENCHMARK_MAIN();
