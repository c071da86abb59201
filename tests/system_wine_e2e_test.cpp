// The Windows program (tavrin.exe of the cross build) under Wine, against the Linux ecfsim in real
// time, as a user on Windows runs it: on the PC's own COM1 (no variable) and on a port above COM4
// named by TAVRIN_COM1, each a pseudo-terminal that Wine shows as that COM port; over TCP; and
// stopped with Ctrl-C in the middle of a download; a whole MFD and the requests by date and by COO
// planned from its profile. Every download must be byte for byte the one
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
#include "support/file_digest.h"
#include "support/marked_pty.h"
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

// Waits until the printer has sent `count` packages (at most 20 s); false when it never did.
bool awaitPackages(const RealPrinter& printer, long count) {
    for (int i = 0; i < 400; ++i) {
        if (readLog(printer.logPath).packagesSent >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void expectSpeedSwitch(const std::set<speed_t>& seen) {
    EXPECT_TRUE(seen.count(B9600)) << "the line never ran at 9600";
    EXPECT_TRUE(seen.count(B115200)) << "the transfer speed never reached the pseudo-terminal";
}

// The MF on COM1, and meanwhile a second tavrin.exe on the same port: refused at once with status 3
// and the line of a port in use, though Wine does not enforce the exclusive open; the first run
// never notices.
TEST_F(Wine, MfOnThePcsOwnCom1WhereASecondProgramIsRefused) {
    const std::string expected = inProcess(kRandomMf, kMf);
    test::TempDir dir, other;
    RealPrinter printer(dir, kRandomMf);
    mapPort("COM1", printer.wiring);
    SpeedWatch speeds(printer.wiring);
    const test::Spawned first = start(kMf, dir, "");
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(awaitPackages(printer, 3)) << readLog(printer.logPath).text;
    test::ChildProcess second({kWineRun, s_prefix, kTavrinExe, "COM1", "other.mf", "3"}, other.path(), {});
    ASSERT_TRUE(second.finish(30000));
    EXPECT_EQ(3, second.code) << second.out << second.err;
    EXPECT_EQ("3", other.read("TAVRIN.RET"));
    EXPECT_NE(second.err.find("tavrin: COM1 (COM1): in use by another program"), std::string::npos)
        << second.err;
    EXPECT_FALSE(other.exists("other.mf"));
    const test::RunResult run = test::Wait(first);
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(run, log, 1);
    expectSpeedSwitch(speeds.stop());
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
    EXPECT_EQ("0", dir.read("TAVRIN.RET"));
}

// A report's field as its text ("873"); "" when it is not there.
std::string field(const std::string& report, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    const std::size_t at = report.find(key);
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + key.size();
    return report.substr(from, report.find_first_of(",}", from) - from);
}

// The profile's serial numbers and entries: tavrin.bin less its dates and header CRC.
std::string profileEntries(const std::string& p) {
    if (p.size() < 55)
        return p;
    return p.substr(0, 43) + p.substr(51, p.size() - 55) + p.substr(p.size() - 2);
}

// As a shop on Windows uses it, on a port above COM4: the whole MFD, then a request by date and one
// by COO planned from the profile the first left, each byte for byte the Linux program's on the
// same printer, each with its report: the file's digest and its sectors checked as on Linux.
TEST_F(Wine, WholeMfdThenRequestsByDateAndByCooPlannedFromTheProfileOnAPortAboveCom4) {
    const std::vector<std::vector<std::string>> runs = {
        {"whole.mfd", "0"}, {"date.mfd", "1", "261225", "261225"}, {"coo.mfd", "2", "100", "160", "1"}};
    // The Linux program on the virtual clock, in a directory of its own that keeps its profile
    // from one run to the next, as the Windows one's does.
    test::TempDir linux, dir;
    linux.write("printer.json", "{}");
    RealPrinter printer(dir, "{}");
    mapPort("COM12", printer.wiring);
    SpeedWatch speeds(printer.wiring);
    std::size_t wholeSize = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::vector<std::string>& r = runs[i];
        SCOPED_TRACE(r[0]);
        std::vector<std::string> linuxArgv = {TAVRIN_BINARY, "COM1"};
        linuxArgv.insert(linuxArgv.end(), r.begin(), r.end());
        test::ChildProcess reference(linuxArgv, linux.path(),
                                     {"TAVRIN_COM1=sim:printer.json", "TAVRIN_COM2=none", "TAVRIN_COM3=none",
                                      "TAVRIN_COM4=none", "TAVRIN_REPORT=report.json"});
        ASSERT_TRUE(reference.finish(60000));
        ASSERT_EQ(0, reference.code) << reference.err;

        std::vector<std::string> wineArgv = {kWineRun, s_prefix, kTavrinExe, "COM1"};
        wineArgv.insert(wineArgv.end(), r.begin(), r.end());
        test::ChildProcess program(wineArgv, dir.path(), {"TAVRIN_COM1=COM12", "TAVRIN_REPORT=report.json"});
        ASSERT_TRUE(program.finish(120000)) << "the run did not end";
        EXPECT_EQ(0, program.code) << program.out << program.err;
        EXPECT_EQ("0", dir.read("TAVRIN.RET"));
        EXPECT_EQ(program.err.find("could not be read back"), std::string::npos) << program.err;
        EXPECT_EQ(program.err.find("was served"), std::string::npos) << "served otherwise: " << program.err;
        const std::string file = dir.read(r[0]);
        EXPECT_TRUE(file == linux.read(r[0])) << "the file differs from the Linux program's: " << file.size()
                                              << " bytes for " << linux.read(r[0]).size();
        if (i == 0)
            wholeSize = file.size();
        else
            EXPECT_LT(file.size(), wholeSize) << "the request was served as the whole MFD";
        // The report: this file's digest, its sectors checked as the Linux program checks them.
        const std::string report = dir.read("report.json"), expected = linux.read("report.json");
        EXPECT_EQ(field(report, "sha256"), "\"" + test::Sha256OfFile(dir.file(r[0])) + "\"") << report;
        for (const char* name : {"status", "whole_mfd", "bytes", "file_bytes", "mfd_sectors",
                                 "mfd_erased_sectors", "mfd_bad_sectors", "serial_number"})
            EXPECT_EQ(field(report, name), field(expected, name)) << name << " in " << report;
        // The profile: the same entries as the Linux program's.
        EXPECT_EQ(profileEntries(dir.read("tavrin.bin")), profileEntries(linux.read("tavrin.bin")));
    }
    EXPECT_GT(profileEntries(dir.read("tavrin.bin")).size(), 47u) << "the profile has no entries";
    const PrinterLog log = printer.finish();
    EXPECT_EQ(0, log.resends) << log.text;
    EXPECT_EQ(2 * runs.size(), log.summaries.size()) << log.text;
    expectSpeedSwitch(speeds.stop());
}

// The example batch file in cmd.exe, with tavrin.exe beside it: it ends with the run's status
// (which TAVRIN.RET holds too) for a success and a failure, and where there is no tavrin.exe it
// says what to do and fails, whatever an earlier TAVRIN.RET says.
TEST_F(Wine, TheExampleBatchFileEndsWithTheRunsStatus) {
    const std::string batch = std::string(TAVRIN_TEST_SOURCE_DIR) + "/../packaging/windows/baixar-mf.bat";
    struct Row {
        const char* wiring;
        bool beside;  // tavrin.exe is in the batch file's folder
        int code;     // what cmd.exe ends with; under Wine its low byte
        const char* said;
    };
    const Row rows[] = {
        {"sim", true, 0, "Download completo: saida.mf\r\n"},
        {"none", true, 3, "O download terminou com o status 3."},
        {"sim", false, 9009 & 0xFF, "tavrin.exe nao foi encontrado."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.wiring) + (row.beside ? "" : ", no tavrin.exe"));
        test::TempDir dir;
        dir.write("baixar-mf.bat", test::TempDir::readPath(batch));
        if (row.beside)
            dir.write("tavrin.exe", test::TempDir::readPath(kTavrinExe));
        dir.write("TAVRIN.RET", "0");
        test::ChildProcess run({kWineRun, s_prefix, "cmd", "/c", "baixar-mf.bat"}, dir.path(),
                               {"TAVRIN_COM1=" + std::string(row.wiring)});
        ASSERT_TRUE(run.finish(60000));
        EXPECT_EQ(row.code, run.code) << run.out << run.err;
        EXPECT_NE(run.out.find(row.said), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Syntax error"), std::string::npos) << run.out;
        if (row.beside) {
            EXPECT_EQ(std::to_string(row.code), dir.read("TAVRIN.RET"));
        }
    }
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
        test::ChildProcess run({kWineRun, s_prefix, kTavrinExe, "COM1", name, "3"}, dir.path(),
                               {"TAVRIN_COM1=sim"});
        ASSERT_TRUE(run.finish(60000)) << name;
        EXPECT_EQ(2, run.code) << name;
        EXPECT_EQ("Nome de arquivo invalido.\r\n", run.out) << name;
        // Each says why, as a name refused on Linux does.
        const bool own = name.rfind("tavrin", 0) == 0 || name.rfind("Tavrin", 0) == 0;
        EXPECT_EQ("tavrin: " + name + (own ? ": one of the program's own work files" : ": a device") + "\r\n",
                  run.err)
            << name;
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
    ASSERT_TRUE(awaitPackages(printer, 5)) << readLog(printer.logPath).text;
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
    ASSERT_TRUE(awaitPackages(printer, 5)) << readLog(printer.logPath).text;
    kill(program.pid, SIGINT);
    const test::RunResult run = test::Wait(program);
    printer.finish();
    EXPECT_EQ(1, run.code) << run.out;
    EXPECT_EQ("1", dir.read("TAVRIN.RET"));
    EXPECT_GT(dir.read("out.mf").size(), 0u) << "the partial output file is kept";
}

// TAVRIN_COM1=auto among COM ports mapped to pseudo-terminals: COM5 with nothing behind it, COM6
// held by another tavrin.exe (a run on it that waits for a printer that never answers), COM7 the
// paced printer, COM8 silent too. One run, over COM5, COM6 and COM7, takes COM7 and says so;
// another at the same time, over COM6 and COM8, finds no printer and ends with status 3, listing
// COM6 as in use. The silent ports' speed and format are left as they were (what a Windows
// program sets, through the port's DCB; Wine leaves the rest of the Linux settings raw).
TEST_F(Wine, AutoFindsThePrintersComPortAndSkipsOneInUse) {
    const std::string expected = inProcess("{}", kMf);
    test::TempDir dir, other, holderDir;
    test::MarkedPty silent, held, silent2;
    const std::string silentFormat = silent.Format(), silent2Format = silent2.Format();
    RealPrinter printer(dir, "{}");
    mapPort("COM5", silent.slave);
    mapPort("COM6", held.slave);
    mapPort("COM7", printer.wiring);
    mapPort("COM8", silent2.slave);
    // The holder's connection tests would go on for 20 s.
    test::ChildProcess holder({kWineRun, s_prefix, kTavrinExe, "COM1", "held.mf", "3"}, holderDir.path(),
                              {"TAVRIN_COM1=COM6"});
    ASSERT_TRUE(held.AwaitByte(15000)) << "the holder never opened COM6";
    const std::vector<std::string> command = {kWineRun, s_prefix, kTavrinExe, "COM1", "out.mf", "3"};
    test::ChildProcess found(
        command, dir.path(),
        {"TAVRIN_COM1=auto", "TAVRIN_AUTO_PORTS=COM5,COM6,COM7", "TAVRIN_REPORT=report.json"});
    test::ChildProcess none(command, other.path(), {"TAVRIN_COM1=auto", "TAVRIN_AUTO_PORTS=COM6,COM8"});
    ASSERT_TRUE(found.finish(60000));
    ASSERT_TRUE(none.finish(30000));
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(test::RunResult{found.out, found.code}, log, 1);
    EXPECT_NE(found.err.find("tavrin: COM1: the printer answered on COM7"), std::string::npos) << found.err;
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
    EXPECT_NE(dir.read("report.json").find("\"port\": \"COM7\""), std::string::npos)
        << dir.read("report.json");
    EXPECT_EQ(3, none.code) << none.err;
    EXPECT_EQ("3", other.read("TAVRIN.RET"));
    EXPECT_NE(none.err.find(
                  "tavrin: COM1: the printer answered on none of the ports tried (status 3): COM6 (in use "
                  "by another program); COM8 (no answer)"),
              std::string::npos)
        << none.err;
    EXPECT_FALSE(other.exists("out.mf"));
    EXPECT_EQ(silent.Format(), silentFormat);
    EXPECT_EQ(silent2.Format(), silent2Format);
    // The holder is not waited out: Ctrl-C ends it.
    holder.signal(SIGINT);
    ASSERT_TRUE(holder.finish(30000));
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
