// The built tavrin on a pseudo-terminal served by ecfsim, in real time, when something outside the
// program ends a download: the device pulled out (the pty's far side closed), SIGTERM, and a second
// tavrin on the same port while the first runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/ecfsim_process.h"
#include "support/run_binary.h"

namespace {

long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// Waits until `path` holds at least `bytes` bytes of the download (it is under way), up to `ms`.
// The output file test before the download writes 4 MiB of 0x55 there and removes them again: a
// file that begins with 0x55 is that test, not the download (the MF begins with 0x10).
bool WaitForBytes(const std::string& path, long bytes, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path, std::ios::binary);
        if (FileSize(path) >= bytes && in.get() != 0x55)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int Lines(const std::string& text) {
    return int(std::count(text.begin(), text.end(), '\n'));
}

// A whole MFD download from ecfsim: the MF (524288 bytes) and then the MFD part, long enough to be
// interrupted in the middle.
class DownloadOnPty : public ::testing::Test {
  protected:
    void SetUp() override {
        pty = sim.line();
        ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
    }
    std::unique_ptr<test::ChildProcess> Start(const std::string& file, const std::string& type) {
        return std::make_unique<test::ChildProcess>(
            std::vector<std::string>{TAVRIN_BINARY, "COM1", file, type}, dir.path(),
            std::vector<std::string>{"TAVRIN_COM1=" + pty});
    }

    test::TempDir dir;
    test::Ecfsim sim{{"--pty", "--log", dir.file("ecfsim.log")}};
    std::string pty;
};

TEST_F(DownloadOnPty, DevicePulledOutEndsTheRunWithinTwoSeconds) {
    auto run = Start("out.mfd", "0");
    ASSERT_TRUE(WaitForBytes(dir.file("out.mfd"), 1, 15000)) << "no data arrived";
    const auto pulled = std::chrono::steady_clock::now();
    sim.finish(true);  // ecfsim closes the pty's far side: a USB adapter pulled out
    ASSERT_TRUE(run->finish(10000)) << "still running 10 s after the device went";
    const double afterPull = std::chrono::duration<double>(std::chrono::steady_clock::now() - pulled).count();
    EXPECT_LT(afterPull, 2.0);
    EXPECT_EQ(run->code, 1);
    EXPECT_EQ(dir.read("TAVRIN.RET"), "1");
    EXPECT_EQ(run->out, "");
    EXPECT_EQ(Lines(run->err), 1) << run->err;
    EXPECT_EQ(run->err.rfind("tavrin: " + pty + ": device lost (", 0), 0u) << run->err;
    const std::string end = "(status 1); the partial output file is kept\n";
    ASSERT_GE(run->err.size(), end.size());
    EXPECT_EQ(run->err.substr(run->err.size() - end.size()), end) << run->err;
    EXPECT_GT(FileSize(dir.file("out.mfd")), 0) << "the partial file is kept";
}

// The settings found on the device come back and its lock is released; a second tavrin is kept
// out while the first holds the port, even as root, and is told who holds it.
TEST_F(DownloadOnPty, SigtermRestoresTheDeviceAndASecondRunIsRefusedMeanwhile) {
    const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= ICRNL;
    before.c_cc[VMIN] = 1;
    before.c_cc[VTIME] = 5;
    cfsetispeed(&before, B1200);
    cfsetospeed(&before, B1200);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    // Closed again before the run, as a terminal program that set the port up and ended: one
    // still holding it would be refused as a holder (ecfsim keeps the settings alive).
    close(fd);

    auto run = Start("out.mfd", "0");
    ASSERT_TRUE(WaitForBytes(dir.file("out.mfd"), 1, 15000)) << "no data arrived";

    auto second = Start("second.mf", "3");
    ASSERT_TRUE(second->finish(20000));
    EXPECT_EQ(second->code, 3);
    EXPECT_EQ(dir.read("TAVRIN.RET"), "3");
    EXPECT_NE(second->err.find("in use by another program: tavrin (pid " + std::to_string(run->pid()) + ")"),
              std::string::npos)
        << (getuid() == 0 ? "as root: " : "") << second->err;

    run->signal(SIGTERM);
    ASSERT_TRUE(run->finish(5000));
    EXPECT_EQ(run->code, 1);
    EXPECT_EQ(dir.read("TAVRIN.RET"), "1");
    EXPECT_NE(run->err.find("stopped by SIGTERM"), std::string::npos) << run->err;
    EXPECT_GT(FileSize(dir.file("out.mfd")), 0) << "the partial file is kept";

    const int fd2 = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd2, 0);
    termios after{};
    ASSERT_EQ(tcgetattr(fd2, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_EQ(after.c_cc[VTIME], 5);
    EXPECT_EQ(cfgetospeed(&after), speed_t(B1200));
    close(fd2);

    const int other = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0) << "TIOCEXCL left behind: " << std::strerror(errno);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the lock was not released";
    close(other);
}

// A program that holds the port open without a lock (here `sleep` with the pty as its standard
// input, as `cat "$PTY" > stolen.bin &` would) is named and the run refused, unless the port is
// shared on purpose. ecfsim holds the pty's slave open too, but with its master: it is the other
// end of the cable and never named. The refused run leaves the printer ready for the next.
TEST_F(DownloadOnPty, AProgramHoldingThePortWithoutALockIsNamedAndRefusedUnlessShared) {
    test::ChildProcess holder({"/bin/sh", "-c", "exec sleep 60 < " + pty}, dir.path());
    const std::string named = "sleep (pid " + std::to_string(holder.pid()) + ")";
    // The shell has opened the pty and become sleep once /proc shows sleep holding it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string comm;
    while (comm != "sleep\n" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in("/proc/" + std::to_string(holder.pid()) + "/comm");
        std::getline(in, comm);
        comm += "\n";
    }
    ASSERT_EQ(comm, "sleep\n");

    auto refused = Start("out.mf", "3");
    ASSERT_TRUE(refused->finish(20000));
    EXPECT_EQ(refused->code, 3);
    EXPECT_EQ(dir.read("TAVRIN.RET"), "3");
    EXPECT_FALSE(dir.exists("out.mf"));
    EXPECT_EQ(refused->out, "");
    EXPECT_EQ(refused->err, "tavrin: COM1 (" + pty +
                                "): in use by another program, which holds it open without a lock: " + named +
                                " (TAVRIN_SHARED=1 shares the port with it)\n");
    // Refused before it asked for the MF (the look is often done before the connection test is
    // sent): the printer began no transfer, so the next run finds it ready at once.
    EXPECT_EQ(dir.read("ecfsim.log").find("transfer of"), std::string::npos) << dir.read("ecfsim.log");

    test::ChildProcess shared({TAVRIN_BINARY, "COM1", "shared.mf", "3"}, dir.path(),
                              {"TAVRIN_COM1=" + pty, "TAVRIN_SHARED=1"});
    ASSERT_TRUE(shared.finish(30000));
    EXPECT_EQ(shared.code, 0) << shared.err;
    EXPECT_EQ(FileSize(dir.file("shared.mf")), 524288);
    EXPECT_EQ(shared.err, "tavrin: " + pty + ": shared with " + named +
                              ", which holds it open without a lock (TAVRIN_SHARED=1)\n");
    // The printer's one transfer is the shared run's, and it met no fragment of the refused run's
    // bytes before it (a NAK for a bad frame).
    const std::string log = dir.read("ecfsim.log");
    EXPECT_NE(log.find("transfer 1: transfer of mf"), std::string::npos) << log;
    EXPECT_EQ(log.find("transfer 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("NAK"), std::string::npos) << log;
}

}  // namespace
