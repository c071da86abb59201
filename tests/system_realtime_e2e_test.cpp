// The built tavrin against the paced ecfsim, in real time, as a user runs them: over a
// pseudo-terminal and over TCP, with the wire trace, on a machine whose every core is busy, and
// with the program stopped at random moments, now and then for longer than a package may pause. Every run must end with status 0, a file byte for
// byte the same as the in-process run of the same printer on the virtual clock, and no package
// sent again: a printer that waits one second for each control package must be answered the
// first time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ecfsim_process.h"
#include "support/run_binary.h"

namespace {

// A printer whose MF begins with 256 KiB of random bytes: 64 full packages of data that the
// run-length encoder cannot shrink, and a few more for the erased rest.
const char kRandomMf[] = R"({"memories": {"mf_random_size": 262144, "mf_random_seed": 7}})";

// What the printer's log says about a session.
struct PrinterLog {
    long packagesSent = 0;
    long resends = 0;                   // packages sent again
    std::size_t bytesFromHost = 0;      // frames, control packages and noise it received
    std::size_t bytesToHost = 0;        // answers and packages it sent
    std::vector<std::string> summaries; // one per transfer
    std::string text;
};

// The bytes listed in a log line's brackets: "[02 04 00 1B]" counts 4.
std::size_t bracketBytes(const std::string& line) {
    const std::size_t open = line.find('['), close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos || close == open + 1)
        return 0;
    return (close - open) / 3;
}

PrinterLog readLog(const std::string& path) {
    PrinterLog log;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        log.text += line + "\n";
        const std::size_t ms = line.find(" ms ");
        if (ms == std::string::npos)
            continue;
        std::istringstream words(line.substr(ms + 4));
        std::string kind;
        words >> kind;
        if (kind == "frame" || kind == "control" || kind == "noise") {
            log.bytesFromHost += bracketBytes(line);
        } else if (kind == "answer") {
            log.bytesToHost += bracketBytes(line);
        } else if (kind == "package") {
            ++log.packagesSent;
            if (line.find(" resend [") != std::string::npos)
                ++log.resends;
            const std::size_t size = line.find(" size ");
            log.bytesToHost += std::stoul(line.substr(size + 6)) + 6;
        } else if (line.find("summary: ") != std::string::npos) {
            log.summaries.push_back(line.substr(line.find("summary: ")));
        }
    }
    return log;
}

// The same download on the virtual clock, from the in-process printer of the same description.
std::string inProcess(const std::string& description, const std::vector<std::string>& args) {
    test::TempDir dir;
    dir.write("printer.json", description);
    const test::RunResult r = test::RunBinary(TAVRIN_BINARY, args, dir.path(), {{1, "sim:printer.json"}});
    EXPECT_EQ(0, r.code) << "in-process " << args[2] << ": " << r.out;
    return dir.read(args[1]);
}

// ecfsim serving `description` on a pseudo-terminal (or TCP), with its log in `dir`.
struct RealPrinter {
    RealPrinter(const test::TempDir& dir, const std::string& description, bool tcp = false)
        : logPath(dir.file("ecfsim.log")),
          sim({tcp ? "--tcp" : "--pty", tcp ? "127.0.0.1:0" : "--pace", "--description", describe(dir, description),
               "--log", logPath}) {
        const std::string first = sim.line();
        wiring = tcp ? "tcp:" + first.substr(first.rfind(' ') + 1) : first;
    }
    static std::string describe(const test::TempDir& dir, const std::string& description) {
        dir.write("ecfsim.json", description);
        return dir.file("ecfsim.json");
    }
    // Ends ecfsim (its log is written line by line) and reads the log.
    PrinterLog finish() {
        sim.finish(true);
        return readLog(logPath);
    }

    std::string logPath;
    test::Ecfsim sim;
    std::string wiring;  // what TAVRIN_COM1 is set to
};

// The checks every real-time run ends with.
void expectAnsweredFirstTime(const test::RunResult& run, const PrinterLog& log, std::size_t transfers) {
    EXPECT_EQ(0, run.code) << run.out;
    EXPECT_EQ(0, log.resends) << log.text;
    EXPECT_EQ(transfers, log.summaries.size()) << log.text;
    for (const std::string& s : log.summaries)
        std::printf("  printer: %s\n", s.c_str());
}

const std::vector<std::string> kMf = {"COM1", "out.mf", "3"};

TEST(RealTime, IncompressibleMfOverAPseudoTerminal) {
    const std::string expected = inProcess(kRandomMf, kMf);
    test::TempDir dir;
    RealPrinter printer(dir, kRandomMf);
    ASSERT_EQ(0u, printer.wiring.rfind("/dev/pts/", 0)) << printer.wiring;
    const test::RunResult run = test::RunBinary(TAVRIN_BINARY, kMf, dir.path(), {{1, printer.wiring}});
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(run, log, 1);
    EXPECT_GE(log.packagesSent, 65);
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
}

TEST(RealTime, IncompressibleMfOverTcpWithTheWireTrace) {
    const std::string expected = inProcess(kRandomMf, kMf);
    test::TempDir dir;
    RealPrinter printer(dir, kRandomMf, true);
    ASSERT_EQ(0u, printer.wiring.rfind("tcp:127.0.0.1:", 0)) << printer.wiring;
    const test::RunResult run = test::RunBinary(TAVRIN_BINARY, kMf, dir.path(), {{1, printer.wiring}},
                                                {"TAVRIN_TRACE=" + dir.file("wire.trace")});
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(run, log, 1);
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
    // The trace holds every byte each way, complete when the program has ended.
    std::ifstream trace(dir.file("wire.trace"));
    std::size_t sent = 0, received = 0;
    std::string line;
    while (std::getline(trace, line)) {
        if (line.find(" COM1 > ") != std::string::npos)
            ++sent;
        else if (line.find(" COM1 < ") != std::string::npos)
            ++received;
    }
    EXPECT_EQ(log.bytesFromHost, sent);
    EXPECT_EQ(log.bytesToHost, received);
}

// The whole MFD of the default printer (2 MiB, with the profile treatment), which builds the
// profile, then documents of one user by COO, planned from that profile.
TEST(RealTime, WholeMfdThenAProfilePlannedRequestByCoo) {
    const std::vector<std::string> whole = {"COM1", "whole.mfd", "0"};
    const std::vector<std::string> byCoo = {"COM1", "coo.mfd", "2", "100", "150", "1"};
    test::TempDir reference;
    for (const auto& args : {whole, byCoo})
        ASSERT_EQ(0, test::RunBinary(TAVRIN_BINARY, args, reference.path(), {{1, "sim"}}).code);

    test::TempDir dir;
    RealPrinter printer(dir, "{}");
    const test::RunResult first = test::RunBinary(TAVRIN_BINARY, whole, dir.path(), {{1, printer.wiring}});
    ASSERT_EQ(0, first.code) << first.out;
    ASSERT_TRUE(dir.exists("tavrin.bin"));
    const test::RunResult second = test::RunBinary(TAVRIN_BINARY, byCoo, dir.path(), {{1, printer.wiring}});
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(second, log, 4);  // the MF and the MFD part of each download
    EXPECT_TRUE(dir.read("whole.mfd") == reference.read("whole.mfd"));
    EXPECT_TRUE(dir.read("coo.mfd") == reference.read("coo.mfd"));
    EXPECT_LT(dir.read("coo.mfd").size(), dir.read("whole.mfd").size());
}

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

TEST(RealTime, MfWhileTheProgramIsStoppedAtRandomMoments) {
    const std::string expected = inProcess(kRandomMf, kMf);
    test::TempDir dir;
    RealPrinter printer(dir, kRandomMf);
    const test::Spawned program = test::Spawn(TAVRIN_BINARY, kMf, dir.path(), {{1, printer.wiring}});
    ASSERT_GT(program.pid, 0);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> between(20, 150);
    int stops = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(between(random)));
        siginfo_t info{};
        if (waitid(P_PID, program.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == program.pid)
            break;  // ended; Wait reaps it
        // Every 50th stop outlasts the 100 ms that a gap inside a package may last on the line:
        // the bytes of the stop were on the line all along, and must be taken as such. It stays
        // below the 200 ms that the printer lets pass between two bytes of a control package, as a
        // stop in the middle of one would hold its last bytes back for the whole stop.
        const bool longStop = stops % 50 == 49;
        kill(program.pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(longStop ? 150 : 5));
        kill(program.pid, SIGCONT);
        ++stops;
    }
    const test::RunResult run = test::Wait(program);
    const PrinterLog log = printer.finish();
    std::printf("  stopped %d times for 5 ms (every 50th for 150 ms)\n", stops);
    EXPECT_GE(stops, 200);
    // No stop outlasts the printer's one second, so no package may be sent again.
    expectAnsweredFirstTime(run, log, 1);
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
}

}  // namespace
