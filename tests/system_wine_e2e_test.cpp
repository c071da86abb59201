// The Windows program (tavrin.exe of the cross build) under Wine, against the Linux ecfsim in real
// time, as a user on Windows runs it: on the PC's own COM1 (no variable) and on a port above COM4
// named by TAVRIN_COM1, each a pseudo-terminal that Wine shows as that COM port; over TCP; and
// stopped with Ctrl-C in the middle of a download. Every download must be byte for byte the one
// of the in-process printer on the virtual clock, with no package sent again, and the speed switch
// must reach the pseudo-terminal's settings. Built when the Linux build is told where the Windows
// build is (TAVRIN_WINDOWS_BUILD_DIR); one Wine prefix of its own for the whole program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/realtime_run.h"

namespace {

using namespace test::realtime;

const std::string kWineRun = std::string(TAVRIN_TEST_SOURCE_DIR) + "/../scripts/wine-run.sh";
const std::string kTavrinExe = std::string(TAVRIN_WINDOWS_BUILD_DIR) + "/tavrin.exe";
const std::string kEcfsimExe = std::string(TAVRIN_WINDOWS_BUILD_DIR) + "/ecfsim.exe";
const std::string kCheckExe = std::string(TAVRIN_WINDOWS_BUILD_DIR) + "/tavrin-check.exe";

class Wine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_prefixDir = new test::TempDir;
        s_prefix = s_prefixDir->file("prefix");
        // Made on first use.
        ASSERT_EQ(0, run({"cmd", "/c", "exit", "0"}));
    }
    static void TearDownTestSuite() {
        stopServer();
        delete s_prefixDir;
        s_prefixDir = nullptr;
    }

    // Runs a Windows program in the prefix; its exit status.
    static int run(const std::vector<std::string>& args) {
        std::string command = "'" + kWineRun + "' '" + s_prefix + "'";
        for (const std::string& a : args)
            command += " '" + a + "'";
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static void stopServer() {
        std::system(("WINEPREFIX='" + s_prefix + "' /usr/lib/wine/wineserver -k >/dev/null 2>&1").c_str());
    }
    // Makes COM port `port` of the prefix lead to `device`. Wine makes its COM links from the
    // registry when its server starts.
    static void mapPort(const std::string& port, const std::string& device) {
        ASSERT_EQ(0, run({"reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", port, "/d", device, "/f"}));
        stopServer();
    }
    // The program under Wine in `dir`, with COM1 wired as `wiring` says; unset when empty, so
    // that COM1 is the PC's own port.
    static test::Spawned start(const std::vector<std::string>& args, const test::TempDir& dir,
                               const std::string& wiring) {
        std::vector<std::string> all = {kWineRun, s_prefix, kTavrinExe};
        all.insert(all.end(), args.begin(), args.end());
        if (!wiring.empty())
            return test::Spawn(all[0], {all.begin() + 1, all.end()}, dir.path(), {{1, wiring}});
        all.insert(all.begin(), {"-u", "TAVRIN_COM1"});
        return test::Spawn("/usr/bin/env", all, dir.path());
    }

    static test::TempDir* s_prefixDir;
    static std::string s_prefix;
};

test::TempDir* Wine::s_prefixDir = nullptr;
std::string Wine::s_prefix;

// Watches the speeds a pseudo-terminal is set to while it runs.
class SpeedWatch {
  public:
    explicit SpeedWatch(const std::string& slave)
        : m_fd(::open(slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK)) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                termios t;
                if (m_fd >= 0 && tcgetattr(m_fd, &t) == 0)
                    m_seen.insert(cfgetospeed(&t));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~SpeedWatch() { stop(); }
    std::set<speed_t> stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return m_seen;
    }

  private:
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::set<speed_t> m_seen;
    std::thread m_thread;
};

// ser2net in the foreground, telnet with RFC 2217 on 127.0.0.1:port in front of `device`.
class Rfc2217Server {
  public:
    Rfc2217Server(const test::TempDir& dir, const std::string& device) {
        port = 20000 + int(::getpid() % 20000);
        dir.write("ser2net.yaml",
                  "connection: &printer\n    accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1," +
                      std::to_string(port) + "\n    enable: on\n    connector: serialdev," + device +
                      ",9600n81,local\n");
        m_process.reset(new test::ChildProcess(
            {"/usr/sbin/ser2net", "-n", "-d", "-c", dir.file("ser2net.yaml")}, dir.path()));
        // ser2net says nothing when it listens; give it the time it takes to start.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    ~Rfc2217Server() {
        m_process->signal(SIGTERM);
        m_process->finish(3000);
    }
    int port = 0;

  private:
    std::unique_ptr<test::ChildProcess> m_process;
};

void expectSpeedSwitch(const std::set<speed_t>& seen) {
    EXPECT_TRUE(seen.count(B9600)) << "the line never ran at 9600";
    EXPECT_TRUE(seen.count(B115200)) << "the transfer speed never reached the pseudo-terminal";
}

TEST_F(Wine, MfOnThePcsOwnCom1) {
    const std::string expected = inProcess(kRandomMf, kMf);
    test::TempDir dir;
    RealPrinter printer(dir, kRandomMf);
    mapPort("COM1", printer.wiring);
    SpeedWatch speeds(printer.wiring);
    const test::RunResult run = test::Wait(start(kMf, dir, ""));
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(run, log, 1);
    expectSpeedSwitch(speeds.stop());
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
    EXPECT_EQ("0", dir.read("TAVRIN.RET"));
}

TEST_F(Wine, WholeMfdOnAPortAboveCom4) {
    const std::vector<std::string> whole = {"COM1", "whole.mfd", "0"};
    const std::string expected = inProcess("{}", whole);
    test::TempDir dir;
    RealPrinter printer(dir, "{}");
    mapPort("COM12", printer.wiring);
    SpeedWatch speeds(printer.wiring);
    const test::RunResult run = test::Wait(start(whole, dir, "COM12"));
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(run, log, 2);
    expectSpeedSwitch(speeds.stop());
    EXPECT_TRUE(dir.read("whole.mfd") == expected) << "the file differs from the in-process download";
    EXPECT_TRUE(dir.exists("tavrin.bin"));
}

TEST_F(Wine, MfOverTcp) {
    const std::string expected = inProcess(kRandomMf, kMf);
    test::TempDir dir;
    RealPrinter printer(dir, kRandomMf, true);
    const test::RunResult run = test::Wait(start(kMf, dir, printer.wiring));
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(run, log, 1);
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
}

// Windows' device names and the work files in another case are refused as output names, with the
// same bytes on standard output as on Linux, and nothing is sent to the device.
TEST_F(Wine, DeviceNamesAndWorkFilesInAnyCaseAreRefused) {
    test::TempDir dir;
    for (const std::string name : {"nul", "com1.txt", "Aux.MFD", "LPT1", "tavrin.ret", "Tavrin.Bin"}) {
        const test::RunResult run = test::Wait(start({"COM1", name, "3"}, dir, "sim"));
        EXPECT_EQ(2, run.code) << name;
        EXPECT_EQ("Nome de arquivo invalido.\r\n", run.out) << name;
    }
}

// Through ser2net's RFC 2217: the speed switch reaches the pseudo-terminal behind the server.
TEST_F(Wine, MfOverRfc2217) {
    const std::string expected = inProcess(kRandomMf, kMf);
    test::TempDir dir;
    RealPrinter printer(dir, kRandomMf);
    SpeedWatch speeds(printer.wiring);
    Rfc2217Server server(dir, printer.wiring);
    const test::RunResult run =
        test::Wait(start(kMf, dir, "rfc2217:127.0.0.1:" + std::to_string(server.port)));
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(run, log, 1);
    expectSpeedSwitch(speeds.stop());
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
}

// ecfsim.exe under Wine serves TCP; the Linux program downloads from it.
TEST_F(Wine, EcfsimServesTcp) {
    const std::string expected = inProcess(kRandomMf, kMf);
    test::TempDir dir;
    dir.write("ecfsim.json", kRandomMf);
    test::ChildProcess sim({kWineRun, s_prefix, kEcfsimExe, "--tcp", "127.0.0.1:0", "--description",
                            dir.file("ecfsim.json"), "--log", dir.file("ecfsim.log")},
                           dir.path());
    std::string first = sim.readLine(30000);
    if (!first.empty() && first.back() == '\r')
        first.pop_back();
    ASSERT_EQ(0u, first.rfind("listening on 127.0.0.1:", 0)) << first;
    const test::RunResult run =
        test::RunBinary(TAVRIN_BINARY, kMf, dir.path(), {{1, "tcp:" + first.substr(first.rfind(' ') + 1)}});
    sim.signal(SIGINT);
    EXPECT_TRUE(sim.finish(10000)) << "ecfsim.exe did not end on Ctrl-C";
    expectAnsweredFirstTime(run, readLog(dir.file("ecfsim.log")), 1);
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
}

// The port goes away in the middle of a download (ecfsim ends, and its pseudo-terminal with it, as
// a USB adapter pulled out): the run ends within 2 s with status 1 and TAVRIN.RET written.
TEST_F(Wine, APortThatGoesAwayEndsTheRunWithinTwoSeconds) {
    test::TempDir dir;
    RealPrinter printer(dir, kRandomMf);
    mapPort("COM1", printer.wiring);
    const test::Spawned program = start(kMf, dir, "");
    ASSERT_GT(program.pid, 0);
    bool started = false;
    for (int i = 0; i < 400 && !started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        started = readLog(printer.logPath).packagesSent >= 5;
    }
    ASSERT_TRUE(started) << readLog(printer.logPath).text;
    printer.sim.signal(SIGKILL);
    const auto gone = std::chrono::steady_clock::now();
    const test::RunResult run = test::Wait(program);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
    EXPECT_EQ(1, run.code) << run.out;
    EXPECT_LE(seconds, 2.0);
    EXPECT_EQ("1", dir.read("TAVRIN.RET"));
}

TEST_F(Wine, CtrlCInTheMiddleOfADownload) {
    test::TempDir dir;
    RealPrinter printer(dir, kRandomMf);
    mapPort("COM1", printer.wiring);
    dir.write("TAVRIN.RET", "0");
    const test::Spawned program = start(kMf, dir, "");
    ASSERT_GT(program.pid, 0);
    // Some packages in: the console's Ctrl-C (Wine makes it of SIGINT).
    bool started = false;
    for (int i = 0; i < 400 && !started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        started = readLog(printer.logPath).packagesSent >= 5;
    }
    ASSERT_TRUE(started) << readLog(printer.logPath).text;
    kill(program.pid, SIGINT);
    const test::RunResult run = test::Wait(program);
    printer.finish();
    EXPECT_EQ(1, run.code) << run.out;
    EXPECT_EQ("1", dir.read("TAVRIN.RET"));
    EXPECT_GT(dir.read("out.mf").size(), 0u) << "the partial output file is kept";
}

// tavrin-check.exe reads the files that the Linux tavrin wrote from the in-process printer as the
// Linux tavrin-check does: the same report but for the line ends, and the same status.
TEST_F(Wine, CheckTellsWhatTheLinuxCheckTells) {
    test::TempDir dir;
    dir.write("damaged.json", "{\"memories\": {\"faults\": [0, 8192]}}");
    ASSERT_EQ(0, test::RunBinary(TAVRIN_BINARY, {"COM1", "whole.mfd", "0"}, dir.path(), {{1, "sim"}}).code);
    ASSERT_EQ(0, test::RunBinary(TAVRIN_BINARY, {"COM1", "bad.mfd", "0"}, dir.path(),
                                 {{1, "sim:" + dir.file("damaged.json")}})
                     .code);
    dir.write("cut.mfd", dir.read("whole.mfd").substr(0, 600000));
    const std::vector<std::vector<std::string>> runs = {
        {"whole.mfd"}, {"--json", "bad.mfd"}, {"cut.mfd", "none.mfd"}, {"--json", "whole.mfd", "cut.mfd"}};
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args.back());
        const test::RunResult linux = test::RunBinary(TAVRIN_CHECK_BINARY, args, dir.path());
        std::vector<std::string> all = {s_prefix, kCheckExe};
        all.insert(all.end(), args.begin(), args.end());
        const test::RunResult windows = test::Wait(test::Spawn(kWineRun, all, dir.path()));
        std::string out = windows.out;
        out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
        EXPECT_EQ(linux.code, windows.code);
        EXPECT_EQ(linux.out, out);
        EXPECT_NE(linux.code, -1);
    }
}

}  // namespace
