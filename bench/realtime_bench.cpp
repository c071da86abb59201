// A real-time download as a user runs one: the built tavrin against the paced ecfsim, once per
// benchmark (each run lasts its line time, half a minute or more), over each of the lines a user
// wires: a pseudo-terminal (pty), ecfsim's own TCP server (tcp, raw), and ser2net in telnet mode
// with RFC 2217 in front of ecfsim's pseudo-terminal (rfc2217; skipped without /usr/sbin/ser2net),
// configured as the README gives it, with chardelay off so that ser2net's own batching (some 5 ms
// more on every turnaround) is not counted as TAVRIN's.
//
// BM_RealTimeMf/LINE: an MF of 256 KiB of random bytes (66 packages that the encoder cannot shrink).
// BM_RealTimeWholeMfd/LINE: the whole MFD of the default printer (2 MiB), the MF first.
// Each reports, all measured in the one run:
//   wall_s                 from starting tavrin to its exit
//   floor_s                the line-time floor rebuilt from ecfsim's log (bench/line_floor.h): the
//                          bytes on the wire at the line rate, the mandated pauses, the closing waits
//   wall_over_floor        their ratio (goal: at most 1.02)
//   turnaround_median_ms, turnaround_p99_ms
//                          from ecfsim's summary lines: from a package's last byte on the wire to the
//                          last byte of its control package (goals: 55 ms and 70 ms; the driver's
//                          mandated pauses take 50 ms of it)
//   cpu_share              tavrin's CPU time (user and system) over its wall time (goal: 0.005;
//                          0.015 for tavrin.exe under Wine)
//   wakeups_per_s          the times tavrin gave up the processor of its own accord (a sleep or a
//                          wait; voluntary context switches) per second of its wall time
//   resends                packages that ecfsim sent again (goal: 0)
// With TAVRIN_BENCH_WINDOWS=DIR (the Windows cross build), the program is DIR/tavrin.exe under
// Wine on the PC's own COM1, which Wine shows as ecfsim's pseudo-terminal (a Wine prefix of the
// bench's own, made on first use; the Wine server is started before the clock starts). Its CPU
// share is the program's process alone, without the Wine server's. Under Wine only the pty runs.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/line_floor.h"
#include "sim/description.h"
#include "sim/printer.h"
#include "tests/support/loopback_port.h"

namespace {

std::string g_tavrin, g_ecfsim;
std::string g_windows;  // the Windows build's folder, when the program runs under Wine
std::string g_winePrefix;

// What ecfsim's log says about the run.
struct LogFigures {
    std::vector<bench::Exchange> exchanges;
    long resends = 0;
    double turnaroundMedianMs = 0, turnaroundP99Ms = 0;  // the worst over the transfers
};

LogFigures readLog(const std::string& path) {
    LogFigures f;
    std::ifstream in(path);
    std::string text;
    sim::LogLine line;
    while (std::getline(in, text)) {
        if (!sim::parseLogLine(text, line))
            continue;
        if (line.kind == sim::LogEntry::Kind::Frame) {
            f.exchanges.emplace_back();
            f.exchanges.back().frameBytes = line.byteCount;
        } else if (f.exchanges.empty()) {
            continue;
        } else if (line.kind == sim::LogEntry::Kind::Answer) {
            f.exchanges.back().answerBytes = line.byteCount;
        } else if (line.kind == sim::LogEntry::Kind::Package) {
            ++f.exchanges.back().packages;
            f.exchanges.back().packageBytes += std::uint64_t(line.size) + 6;
            f.resends += line.resend;
        } else if (line.kind == sim::LogEntry::Kind::Control) {
            ++f.exchanges.back().controls;
        } else if (line.verdict.rfind("summary: ", 0) == 0) {
            double median = 0, p99 = 0;
            const std::size_t at = line.verdict.find("turnaround median ");
            if (at != std::string::npos &&
                std::sscanf(line.verdict.c_str() + at, "turnaround median %lf ms, p99 %lf ms", &median,
                            &p99) == 2) {
                f.turnaroundMedianMs = std::max(f.turnaroundMedianMs, median);
                f.turnaroundP99Ms = std::max(f.turnaroundP99Ms, p99);
            }
        }
    }
    return f;
}

// Runs `argv` in `dir` with `env` added; its output goes to /dev/null unless `out` is given, which
// receives the first line it prints. Returns the pid.
pid_t start(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
            int* out = nullptr) {
    int pipefd[2] = {-1, -1};
    if (out && pipe(pipefd) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (out) {
            dup2(pipefd[1], 1);
            close(pipefd[0]);
        } else {
            std::freopen("/dev/null", "w", stdout);
        }
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        if (!g_windows.empty())
            unsetenv("TAVRIN_COM1");
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (out) {
        close(pipefd[1]);
        *out = pipefd[0];
    }
    return pid;
}

std::string firstLine(int fd) {
    std::string s;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1 && read(fd, &c, 1) == 1 && c != '\n')
        s += c;
    return s;
}

enum class Wire { Pty, Tcp, Rfc2217 };
const char* const kSer2net = "/usr/sbin/ser2net";

void RealTimeDownload(benchmark::State& state, const char* description, const std::vector<std::string>& args,
                      Wire wire) {
    if (wire == Wire::Rfc2217 && access(kSer2net, X_OK) != 0) {
        state.SkipWithError("ser2net is not installed (scripts/setup.sh installs it)");
        return;
    }
    if (wire != Wire::Pty && !g_windows.empty()) {
        state.SkipWithError("under Wine only the pty runs");
        return;
    }
    char dirTemplate[] = "/tmp/tavrin_realtime_XXXXXX";
    const std::string dir = mkdtemp(dirTemplate) ? dirTemplate : "";
    if (dir.empty()) {
        state.SkipWithError("cannot make a temporary directory");
        return;
    }
    std::ofstream(dir + "/printer.json") << description;
    for (auto _ : state) {
        int simOut = -1;
        std::vector<std::string> simArgs = {g_ecfsim, "--pty"};
        if (wire == Wire::Tcp)
            simArgs = {g_ecfsim, "--tcp", "127.0.0.1:" + std::to_string(test::FreePort())};
        simArgs.insert(simArgs.end(), {"--description", "printer.json", "--log", "ecfsim.log"});
        const pid_t sim = start(simArgs, dir, {}, &simOut);
        const std::string pty = firstLine(simOut);
        std::string wiring = pty;
        pid_t server = -1;
        if (wire == Wire::Tcp) {
            wiring = "tcp:" + pty.substr(pty.rfind(' ') + 1);  // "listening on HOST:PORT"
        } else if (wire == Wire::Rfc2217) {
            const int port = test::FreePort();
            std::ofstream(dir + "/ser2net.yaml")
                << "connection: &printer\n    accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1," << port
                << "\n    enable: on\n    connector: serialdev," << pty
                << ",9600n81,local\n    options:\n      chardelay: false\n";
            server = start({kSer2net, "-n", "-d", "-c", dir + "/ser2net.yaml"}, dir, {});
            for (int i = 0; i < 250 && !test::Listening(port); ++i)
                usleep(20000);
            wiring = "rfc2217:127.0.0.1:" + std::to_string(port);
        }
        std::vector<std::string> argv = {g_tavrin};
        std::vector<std::string> env = {"TAVRIN_COM1=" + wiring, "TAVRIN_COM2=none", "TAVRIN_COM3=none",
                                        "TAVRIN_COM4=none"};
        if (!g_windows.empty()) {
            // COM1 is the pty from the Wine server's next start on; a first run starts it.
            const std::string wine =
                "'" + std::string(TAVRIN_SOURCE_DIR) + "/scripts/wine-run.sh' '" + g_winePrefix + "' ";
            std::system(
                (wine + "reg add 'HKLM\\Software\\Wine\\Ports' /v COM1 /d " + pty + " /f >/dev/null 2>&1")
                    .c_str());
            std::system(("WINEPREFIX='" + g_winePrefix + "' /usr/lib/wine/wineserver -k").c_str());
            std::system((wine + "cmd /c exit 0 >/dev/null 2>&1").c_str());
            argv = {std::string(TAVRIN_SOURCE_DIR) + "/scripts/wine-run.sh", g_winePrefix,
                    g_windows + "/tavrin.exe"};
            env.erase(env.begin());
        }
        argv.insert(argv.end(), args.begin(), args.end());
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t tavrin = start(argv, dir, env);
        int status = 0;
        rusage usage{};
        wait4(tavrin, &status, 0, &usage);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
        close(simOut);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the download did not end with status 0");
            break;
        }
        const LogFigures log = readLog(dir + "/ecfsim.log");
        const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        const bench::Floors floors = bench::FloorsOf(log.exchanges, sim::defaultPrinter().timing);
        state.SetIterationTime(wall);
        state.counters["wall_s"] = wall;
        state.counters["floor_s"] = floors.overlap;
        state.counters["wall_over_floor"] = wall / floors.overlap;
        state.counters["turnaround_median_ms"] = log.turnaroundMedianMs;
        state.counters["turnaround_p99_ms"] = log.turnaroundP99Ms;
        state.counters["cpu_share"] = cpu / wall;
        state.counters["wakeups_per_s"] = double(usage.ru_nvcsw) / wall;
        state.counters["resends"] = double(log.resends);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

const char kRandomMf[] = R"({"memories": {"mf_random_size": 262144, "mf_random_seed": 7}})";

void BM_RealTimeMf(benchmark::State& state, Wire wire) {
    RealTimeDownload(state, kRandomMf, {"COM1", "out.mf", "3"}, wire);
}
BENCHMARK_CAPTURE(BM_RealTimeMf, pty, Wire::Pty)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RealTimeMf, tcp, Wire::Tcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RealTimeMf, rfc2217, Wire::Rfc2217)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_RealTimeWholeMfd(benchmark::State& state, Wire wire) {
    RealTimeDownload(state, "{}", {"COM1", "out.mfd", "0"}, wire);
}
BENCHMARK_CAPTURE(BM_RealTimeWholeMfd, pty, Wire::Pty)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RealTimeWholeMfd, tcp, Wire::Tcp)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RealTimeWholeMfd, rfc2217, Wire::Rfc2217)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    g_tavrin = TAVRIN_BINARY;
    g_ecfsim = ECFSIM_BINARY;
    if (const char* windows = std::getenv("TAVRIN_BENCH_WINDOWS")) {
        g_windows = windows;
        char prefixTemplate[] = "/tmp/tavrin_wine_XXXXXX";
        g_winePrefix = std::string(mkdtemp(prefixTemplate) ? prefixTemplate : "/tmp") + "/prefix";
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_windows.empty()) {
        std::system(("WINEPREFIX='" + g_winePrefix + "' /usr/lib/wine/wineserver -k").c_str());
        std::system(("rm -rf '" + g_winePrefix.substr(0, g_winePrefix.rfind('/')) + "'").c_str());
    }
    return 0;
}
