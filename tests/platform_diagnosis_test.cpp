// The reason given for a host serial device that cannot be opened, one cause at a time, against a
// stand-in /dev/serial/by-id and /proc where the cause needs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/posix/serial_diagnosis.h"
#include "support/run_binary.h"

namespace {

using pc::hostline::HostPlaces;
using pc::hostline::openFailureText;

// A pseudo-terminal pair, standing in for a serial device.
struct Pty {
    Pty() {
        char name[64];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0)
            path = name;
        fstat(slave, &st);
    }
    ~Pty() {
        close(slave);
        close(master);
    }
    int master = -1, slave = -1;
    std::string path;
    struct stat st {};
};

class DiagnosisTest : public ::testing::Test {
  protected:
    void SetUp() override {
        places.byId = dir.file("by-id");
        places.proc = dir.file("proc");
        mkdir(places.byId.c_str(), 0755);
        mkdir(places.proc.c_str(), 0755);
    }
    // A stand-in process `pid` named `name` holding `device` open.
    void Holder(long pid, const std::string& name, const std::string& device) {
        const std::string base = places.proc + "/" + std::to_string(pid);
        mkdir(base.c_str(), 0755);
        mkdir((base + "/fd").c_str(), 0755);
        std::ofstream(base + "/comm") << name << "\n";
        ASSERT_EQ(symlink(device.c_str(), (base + "/fd/5").c_str()), 0);
    }
    test::TempDir dir;
    HostPlaces places;
    Pty pty;
};

TEST_F(DiagnosisTest, AMissingDeviceListsTheStableNamesThatExist) {
    EXPECT_EQ(openFailureText(ENOENT, "/dev/ttyUSB0", nullptr, 0, places), "no such device");
    ASSERT_EQ(symlink(pty.path.c_str(), (places.byId + "/usb-FTDI_FT232R_A1-if00-port0").c_str()), 0);
    const std::string device = pty.path.substr(pty.path.rfind('/') + 1);
    EXPECT_EQ(openFailureText(ENOENT, "/dev/ttyUSB0", nullptr, 0, places),
              "no such device; serial devices by stable name: " + places.byId +
                  "/usb-FTDI_FT232R_A1-if00-port0 (" + device + ")");
    // COM1 left to its default says how to name another device.
    EXPECT_NE(
        openFailureText(ENOENT, "/dev/ttyS0", nullptr, 0, places).find("unless TAVRIN_COM1..TAVRIN_COM4"),
        std::string::npos);
}

TEST_F(DiagnosisTest, AStableNameThatIsGoneSaysNothingIsPluggedIn) {
    EXPECT_EQ(openFailureText(ENOENT, places.byId + "/usb-X-if00", nullptr, 0, places),
              "no such device; nothing is listed under " + places.byId + " (is the cable plugged in?)");
}

TEST_F(DiagnosisTest, PermissionDeniedNamesTheGroupThatOwnsTheDevice) {
    struct stat st = pty.st;
    st.st_gid = 0;
    st.st_mode = S_IFCHR | 0660;
    EXPECT_EQ(openFailureText(EACCES, "/dev/ttyUSB0", &st, 0, places),
              "permission denied: the user must be in the group \"root\" that owns the device "
              "(sudo usermod -aG root $USER, then log in again)");
    // A device its group cannot open: no group to join, but the rule that made it so.
    for (mode_t mode : {0600, 0640, 0620}) {
        st.st_mode = S_IFCHR | mode;
        const std::string text = openFailureText(EACCES, "/dev/ttyUSB0", &st, 0, places);
        EXPECT_EQ(text.find("usermod"), std::string::npos) << text;
        EXPECT_EQ(text.rfind("permission denied: the device's mode 06", 0), 0u) << text;
        EXPECT_NE(text.find("lets no group read and write it (group \"root\")"), std::string::npos) << text;
        EXPECT_NE(text.find("udevadm info -a -n /dev/ttyUSB0"), std::string::npos) << text;
    }
}

TEST_F(DiagnosisTest, APortHeldElsewhereNamesTheLockHolderOrTheProgramsThatHaveItOpen) {
    // The lock of this very process, as /proc/locks shows it.
    ASSERT_EQ(flock(pty.slave, LOCK_EX | LOCK_NB), 0);
    HostPlaces real;
    const std::string self = "(pid " + std::to_string(getpid()) + ")";
    const std::string locked = openFailureText(EWOULDBLOCK, pty.path, &pty.st, pty.st.st_ctime, real);
    EXPECT_EQ(locked.rfind("in use by another program: ", 0), 0u) << locked;
    EXPECT_NE(locked.find(self), std::string::npos) << locked;
    flock(pty.slave, LOCK_UN);

    // Kept out by TIOCEXCL: whoever has it open.
    Holder(4242, "minicom", pty.path);
    EXPECT_EQ(openFailureText(EBUSY, pty.path, &pty.st, pty.st.st_ctime, places),
              "in use by another program: minicom (pid 4242)");
}

TEST_F(DiagnosisTest, ABusyDeviceJustPluggedInIsAModemManagerProbingIt) {
    Holder(77, "ModemManager", pty.path);
    const std::string text = openFailureText(EBUSY, "/dev/ttyACM0", &pty.st, pty.st.st_ctime + 2, places);
    EXPECT_EQ(text.rfind(
                  "busy right after being plugged in (a modem manager probing it: ModemManager (pid 77))", 0),
              0u)
        << text;
    // Nobody to be seen, but the device node is two seconds old.
    const std::string young = openFailureText(EBUSY, "/dev/ttyACM0", &pty.st, pty.st.st_ctime + 2,
                                              HostPlaces{dir.file("none"), dir.file("none")});
    EXPECT_EQ(young.rfind("busy right after being plugged in", 0), 0u) << young;
    const std::string old = openFailureText(EBUSY, "/dev/ttyACM0", &pty.st, pty.st.st_ctime + 3600,
                                            HostPlaces{dir.file("none"), dir.file("none")});
    EXPECT_EQ(old, "in use by another program");
}

TEST_F(DiagnosisTest, ProgramsThatHoldThePortWithoutALockAreNamedButNotTheOtherEndOfTheCable) {
    using pc::hostline::lockFreeHoldersOf;
    const int index = pc::hostline::ptyIndex(pty.st.st_rdev);
    ASSERT_EQ(pty.path, "/dev/pts/" + std::to_string(index));
    // A master side as /proc shows it: the multiplexer's descriptor, its pty named in fdinfo.
    auto master = [&](int pid, int fd, int ttyIndex) {
        const std::string base = places.proc + "/" + std::to_string(pid);
        mkdir((base + "/fdinfo").c_str(), 0755);
        ASSERT_EQ(symlink("/dev/ptmx", (base + "/fd/" + std::to_string(fd)).c_str()), 0);
        std::ofstream(base + "/fdinfo/" + std::to_string(fd))
            << "pos:\t0\nflags:\t0100002\nmnt_id:\t24\nino:\t2\ntty-index:\t" << ttyIndex << "\n";
    };
    Holder(300, "cat", pty.path);
    Holder(200, "ecfsim", pty.path);  // its own slave, kept open on purpose, with the master
    master(200, 3, index);
    Holder(100, "relay", pty.path);  // a master of another pty does not make it the cable's end
    master(100, 3, index + 1);
    Holder(50, "minicom", "/dev/null");
    Holder(long(getpid()), "tavrin", pty.path);
    mkdir((places.proc + "/60").c_str(), 0755);  // another user's process: no fd directory to read
    EXPECT_EQ(pc::hostline::join(lockFreeHoldersOf(pty.st.st_rdev, getpid(), places)),
              "relay (pid 100), cat (pid 300)");
    // Not a pseudo-terminal: every other holder counts.
    EXPECT_EQ(pc::hostline::ptyIndex(makedev(188, 0)), -1);
    EXPECT_TRUE(lockFreeHoldersOf(makedev(188, 0), getpid(), places).empty());

    // One pass for many ports gives each what a look of its own gives: here the same pty seen
    // from another run (cat's own), and /dev/null.
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    const auto each = pc::hostline::lockFreeHoldersOfEach(
        {{pty.st.st_rdev, getpid()}, {pty.st.st_rdev, 300}, {null.st_rdev, getpid()}}, places);
    ASSERT_EQ(each.size(), 3u);
    EXPECT_EQ(pc::hostline::join(each[0]), "relay (pid 100), cat (pid 300)");
    EXPECT_EQ(pc::hostline::join(each[1]), "relay (pid 100), tavrin (pid " + std::to_string(getpid()) + ")");
    EXPECT_EQ(pc::hostline::join(each[2]), "minicom (pid 50)");
}

TEST_F(DiagnosisTest, TheConsoleAndOtherErrors) {
    EXPECT_NE(pc::hostline::consoleText().find("system console"), std::string::npos);
    EXPECT_EQ(openFailureText(EIO, "/dev/ttyS1", &pty.st, 0, places),
              "input/output error (no port behind this device on this machine?)");
    EXPECT_EQ(openFailureText(EROFS, "/dev/ttyS1", &pty.st, 0, places), std::strerror(EROFS));
}

}  // namespace
