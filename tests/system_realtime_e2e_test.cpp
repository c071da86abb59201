// The built tavrin against the paced ecfsim, in real time, as a user runs them: an MF over a
// pseudo-terminal and over TCP, with the wire trace, and with the program stopped at random
// moments, now and then for longer than a package may pause. These runs go side by side with each
// other (each costs its machine about a percent of a core); the whole MFDs, which wait longest, are
// in system_wholemfd_e2e_test.cpp, and the run on a machine whose every core is busy in
// system_busycores_e2e_test.cpp. Every run must end with status 0, a file byte for byte the same
// as the in-process run of the same printer on the virtual clock, and no package sent again: a
// printer that waits one second for each control package must be answered the first time.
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

#include "support/realtime_run.h"

namespace {

using namespace test::realtime;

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
