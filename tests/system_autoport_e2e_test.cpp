// TAVRIN_COM1=auto in real time, over three pseudo-terminals: one with nothing behind it, one held
// by another program (its lock taken), and the paced ecfsim. The run takes the printer's port, says
// so, downloads byte for byte what the in-process printer gives, and leaves the other two ports'
// settings as they were; with the printer's port left out, none answers and the run ends with
// status 3, naming what it tried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/realtime_run.h"

namespace {

using namespace test::realtime;

// A pseudo-terminal whose slave side is set to settings no run would leave (2400 baud, 7E1, echo
// and canonical input on), so that a run that changed them and did not put them back shows.
struct Pty {
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        slave = ::ptsname(master);
        termios t;
        if (::tcgetattr(master, &t) != 0)
            return;
        cfsetispeed(&t, B2400);
        cfsetospeed(&t, B2400);
        t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE | PARODD)) | CS7 | PARENB;
        t.c_lflag |= ECHO | ICANON;
        ::tcsetattr(master, TCSANOW, &t);
        before = Settings();
    }
    ~Pty() {
        if (held >= 0)
            ::close(held);
        if (master >= 0)
            ::close(master);
    }
    // The slave side's settings as text (the master shows those of its slave).
    std::string Settings() const {
        termios t{};
        ::tcgetattr(master, &t);
        return std::to_string(t.c_iflag) + " " + std::to_string(t.c_oflag) + " " + std::to_string(t.c_cflag) +
               " " + std::to_string(t.c_lflag) + " " + std::to_string(cfgetospeed(&t));
    }
    // Another program's hold on the port: open, with the lock every opener of a serial device takes.
    bool Hold() {
        held = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0;
    }

    int master = -1;
    int held = -1;
    std::string slave;
    std::string before;
};

// `tavrin COM1 out.mf 3` with COM1 found among `ports`, run to its end.
std::unique_ptr<test::ChildProcess> RunAuto(const test::TempDir& dir, const std::string& ports) {
    auto run = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{TAVRIN_BINARY, "COM1", "out.mf", "3"}, dir.path(),
        std::vector<std::string>{"TAVRIN_COM1=auto", "TAVRIN_AUTO_PORTS=" + ports, "TAVRIN_COM2=none",
                                 "TAVRIN_COM3=none", "TAVRIN_COM4=none", "TAVRIN_REPORT=report.json"});
    EXPECT_TRUE(run->finish(60000));
    return run;
}

TEST(AutoPortOnPtys, TheRunTakesThePrintersPortAndLeavesTheOthersAsTheyWere) {
    const std::string expected = inProcess("{}", kMf);
    test::TempDir dir;
    Pty silent, held;
    ASSERT_FALSE(silent.slave.empty());
    ASSERT_TRUE(held.Hold());
    RealPrinter printer(dir, "{}");
    const auto run = RunAuto(dir, silent.slave + "," + held.slave + "," + printer.wiring);
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(test::RunResult{run->out, run->code}, log, 1);
    EXPECT_EQ(run->err, "tavrin: COM1: the printer answered on " + printer.wiring + "\n");
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
    EXPECT_NE(dir.read("report.json").find("\"port\": \"" + printer.wiring + "\""), std::string::npos)
        << dir.read("report.json");
    EXPECT_EQ(silent.Settings(), silent.before);
    EXPECT_EQ(held.Settings(), held.before);
}

TEST(AutoPortOnPtys, NoneAnsweringEndsWithStatus3AndTheListOfWhatWasTried) {
    test::TempDir dir;
    Pty silent, held;
    ASSERT_TRUE(held.Hold());
    const auto run = RunAuto(dir, silent.slave + "," + held.slave);
    EXPECT_EQ(run->code, 3);
    EXPECT_EQ(dir.read("TAVRIN.RET"), "3");
    EXPECT_EQ(run->out, "");
    EXPECT_FALSE(dir.exists("out.mf"));
    const std::string start =
        "tavrin: COM1: the printer answered on none of the ports tried (status 3): " + silent.slave +
        " (no answer); " + held.slave + " (in use by another program";
    EXPECT_EQ(run->err.compare(0, start.size(), start), 0) << run->err;
    EXPECT_NE(dir.read("report.json").find("\"port\": null"), std::string::npos) << dir.read("report.json");
    EXPECT_EQ(silent.Settings(), silent.before);
    EXPECT_EQ(held.Settings(), held.before);
}

}  // namespace
