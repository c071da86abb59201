// The ways a run can end, each with the built tavrin as a user runs it: TAVRIN.RET never says 0
// for a run that did not succeed, the exit code is the status, the device's settings are given
// back (where the process lived to do it), and no temporary file is left behind.
//
// Real time over a pseudo-terminal (ecfsim --pty): SIGKILL at a random moment, two SIGHUPs 1 ms
// apart (a terminal closed) once something is stored, SIGTERM with stderr on a pipe nobody reads,
// the disk filling up after the last package; SIGINT before anything is stored, on a line that
// never answers. On the virtual clock (the built-in printer): SIGINT near the end of a
// whole MFD of 5,000 start sectors (the profile rebuild), the disk full during the download, a
// working directory that cannot be written.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/realtime_run.h"

namespace {

using namespace test::realtime;

// 64 KiB of incompressible MF: about six seconds on the line.
const char kSmallRandomMf[] = R"({"memories": {"mf_random_size": 65536, "mf_random_seed": 3}})";
// The default printer with 5,000 documents of one user, each in a block of its own that begins
// with a start sector.
const char kFiveThousandStarts[] =
    R"({"mfd_total_size": 4194304, "memories": {"users": [{"user": 1, "first_coo": 1, "documents": 5000}],
        "documents_per_day": 100, "documents_per_block": 1, "sectors_per_document": 2}})";

// The temporary names any rewrite may use, old and new.
bool IsTemporary(const std::string& name) {
    for (const char* prefix : {"TAVRIN.TMP", "tav.tmp", "TAVRIN.RET.", "tavrin.bin."})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

std::vector<std::string> Temporaries(const std::string& dir) {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (IsTemporary(e->d_name))
                found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

// A started tavrin: stdout into a file of the log directory, stderr into a pipe (closed at once
// on the reading side when `closedStderr`).
struct Program {
    pid_t pid = -1;
    int err = -1;
    std::string errText;
    int code = -1;  // -1: ended by a signal
    int signal = 0;

    void start(const std::vector<std::string>& args, const std::string& dir, const std::string& wiring,
               const std::string& logDir, bool closedStderr = false) {
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "TAVRIN_", 7) != 0)
                env.push_back(*e);
        env.push_back("TAVRIN_COM1=" + wiring);
        for (int com = 2; com <= 4; ++com)
            env.push_back("TAVRIN_COM" + std::to_string(com) + "=none");
        const std::string out = logDir + "/stdout.txt";
        pid = fork();
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(pipefd[1], 2);
            close(pipefd[0]);
            close(pipefd[1]);
            std::vector<char*> argv = {const_cast<char*>(TAVRIN_BINARY)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (std::string& e : env)
                envp.push_back(&e[0]);
            envp.push_back(nullptr);
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            execve(TAVRIN_BINARY, argv.data(), envp.data());
            _exit(127);
        }
        close(pipefd[1]);
        err = pipefd[0];
        if (closedStderr) {
            close(err);
            err = -1;
        }
    }
    // Waits at most `ms` for the end (then kills it); false when it had to be killed.
    bool wait(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            drain();
            usleep(2000);
        }
        if (reaped == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        drain();
        if (err >= 0)
            close(err);
        err = -1;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return reaped != 0;
    }
    void drain() {
        if (err < 0)
            return;
        fcntl(err, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        ssize_t n;
        while ((n = read(err, buffer, sizeof buffer)) > 0)
            errText.append(buffer, std::size_t(n));
    }
};

// The settings of a pseudo-terminal's device, read through a descriptor of the test's own.
bool Settings(const std::string& device, termios& t) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool ok = tcgetattr(fd, &t) == 0;
    close(fd);
    return ok;
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// A tmpfs of `bytes` mounted on `dir` for the test (root only); unmounted when it goes.
class SmallDisk {
  public:
    SmallDisk(const std::string& dir, unsigned long bytes) : m_dir(dir) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        m_mounted = geteuid() == 0 && mount("tavrin-test", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted)
            umount2(m_dir.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    bool makeReadOnly() {
        return mount("tavrin-test", m_dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

  private:
    std::string m_dir;
    bool m_mounted = false;
};

// The result file's text, or "(none)".
std::string Result(const test::TempDir& dir) {
    return dir.exists("TAVRIN.RET") ? dir.read("TAVRIN.RET") : "(none)";
}

// The end of every row: the result file never says 0 unless the file is the whole download, it
// says the exit code whenever the program lived to write it, and no temporary file is left.
void ExpectTruthful(const Program& p, const test::TempDir& dir, const std::string& output,
                    const std::string& expected) {
    const std::string result = Result(dir);
    if (result == "0") {
        EXPECT_TRUE(dir.read(output) == expected) << "TAVRIN.RET says 0 for a file that is not the download";
    }
    if (p.code > 0) {
        EXPECT_TRUE(result == "(none)" || result == std::to_string(p.code) || result == "1") << result;
    }
    EXPECT_TRUE(Temporaries(dir.path()).empty()) << Temporaries(dir.path())[0];
}

// Real time: a run over a pty ended from outside. `act` does it, `signalled` says what the exit
// must be; the device's settings are checked unless the process was killed outright.
struct RealTimeRow {
    const char* name;
    bool closedStderr;
    int expectedCode;  // -1: killed by SIGKILL
    void (*act)(pid_t pid, std::mt19937& random, const test::TempDir& dir);
    const char* line;  // what stderr must hold; null: not read
};

// Waits up to 15 s for out.mf to hold bytes of the download: the space test before it writes
// 4 MiB of 0x55 there and removes them again, and the MF begins with 0x10.
void WaitForDownloadBytes(const test::TempDir& dir) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string file = dir.exists("out.mf") ? dir.read("out.mf") : "";
        if (!file.empty() && file[0] != '\x55')
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void KillAtRandom(pid_t pid, std::mt19937& random, const test::TempDir&) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 4000)(random)));
    kill(pid, SIGKILL);
}

// Once something is stored: the line says the partial file is kept.
void TwoHangUps(pid_t pid, std::mt19937&, const test::TempDir& dir) {
    WaitForDownloadBytes(dir);
    kill(pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, SIGHUP);
}

void TerminateWithStderrGone(pid_t pid, std::mt19937&, const test::TempDir&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pid, SIGTERM);
}

TEST(RunEnd, EndedFromOutsideDuringARealTimeDownload) {
    const std::string expected = inProcess(kSmallRandomMf, kMf);
    const RealTimeRow rows[] = {
        {"SIGKILL at a random moment", false, -1, KillAtRandom, nullptr},
        {"two SIGHUPs 1 ms apart", false, 1, TwoHangUps,
         "tavrin: stopped by SIGHUP (status 1); the partial output file is kept\n"},
        {"SIGTERM with stderr on a closed pipe", true, 1, TerminateWithStderrGone, nullptr},
    };
    std::mt19937 random(std::random_device{}());
    for (const RealTimeRow& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir, logs;
        dir.write("TAVRIN.RET", "0");  // an earlier run's success
        RealPrinter printer(logs, kSmallRandomMf);
        termios before{};
        ASSERT_TRUE(Settings(printer.wiring, before));
        Program p;
        p.start(kMf, dir.path(), printer.wiring, logs.path(), row.closedStderr);
        row.act(p.pid, random, dir);
        ASSERT_TRUE(p.wait(10000)) << "the run did not end";
        if (row.expectedCode < 0) {
            EXPECT_EQ(p.signal, SIGKILL);
            EXPECT_EQ(Result(dir), "1");
        } else {
            EXPECT_EQ(p.code, row.expectedCode) << p.errText;
            EXPECT_EQ(Result(dir), std::to_string(row.expectedCode));
            termios after{};
            ASSERT_TRUE(Settings(printer.wiring, after));
            EXPECT_TRUE(SameSettings(before, after)) << "the device's settings were not restored";
        }
        if (row.line) {
            EXPECT_EQ(p.errText, row.line);
        }
        printer.finish();
        ExpectTruthful(p, dir, "out.mf", expected);
    }
}

TEST(RunEnd, DiskFullAfterTheLastPackage) {
    const std::string expected = inProcess(kSmallRandomMf, kMf);
    test::TempDir dir, logs;
    // Room for the space test and the download, filled by someone else once the last package is in.
    SmallDisk disk(dir.path(), 4 * 1024 * 1024 + 512 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    RealPrinter printer(logs, kSmallRandomMf);
    termios before{};
    ASSERT_TRUE(Settings(printer.wiring, before));
    Program p;
    p.start(kMf, dir.path(), printer.wiring, logs.path());
    std::atomic<bool> filled{false};
    std::thread filler([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The space test's 4 MiB come and go first; then the file grows to the whole download.
        while (std::chrono::steady_clock::now() < deadline && dir.read("out.mf") != expected)
            usleep(5000);
        const int fd = open(dir.file("filler").c_str(), O_WRONLY | O_CREAT, 0600);
        static const char block[4096] = {};
        while (fd >= 0 && write(fd, block, sizeof block) == ssize_t(sizeof block)) {
        }
        if (fd >= 0)
            close(fd);
        filled = true;
    });
    ASSERT_TRUE(p.wait(30000));
    filler.join();
    EXPECT_TRUE(filled);
    // The download is whole and its status 0; TAVRIN.RET could not take it and says so on
    // stderr, still holding the provisional 1.
    EXPECT_EQ(p.code, 0) << p.errText;
    EXPECT_TRUE(dir.read("out.mf") == expected);
    EXPECT_NE(p.errText.find("TAVRIN.RET could not be written (status 0)"), std::string::npos) << p.errText;
    EXPECT_EQ(Result(dir), "1");
    termios after{};
    ASSERT_TRUE(Settings(printer.wiring, after));
    EXPECT_TRUE(SameSettings(before, after));
    printer.finish();
    ExpectTruthful(p, dir, "out.mf", expected);
}

// SIGINT while the run waits for a printer that never answers: the line names SIGINT, and with
// nothing stored it keeps no partial file. The port is a pseudo-terminal whose far side the test
// holds and reads, so the signal comes once the connection test is on the line.
TEST(RunEnd, InterruptBeforeAnythingIsStored) {
    test::TempDir dir, logs;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string device = ttyname(slave);
    close(slave);  // a holder of the device would refuse the run
    fcntl(master, F_SETFL, O_NONBLOCK);
    Program p;
    p.start(kMf, dir.path(), device, logs.path());
    // Until the run opens the device, the far side reads as hung up.
    bool came = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!came && std::chrono::steady_clock::now() < deadline) {
        char byte;
        came = read(master, &byte, 1) == 1;
        if (!came)
            usleep(5000);
    }
    ASSERT_TRUE(came) << "nothing came on the line";
    kill(p.pid, SIGINT);
    ASSERT_TRUE(p.wait(10000)) << "the run did not end";
    close(master);
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(Result(dir), "1");
    EXPECT_EQ(p.errText, "tavrin: stopped by SIGINT (status 1)\n");
    EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// SIGINT near the end of a whole MFD of 5,000 start sectors, where the profile is rebuilt: the
// run ends with status 1 and an unchanged (here: no) profile, or, when the signal came once the
// run was ending, with its true status 0 and the whole profile.
TEST(RunEnd, InterruptNearTheProfileRebuild) {
    test::TempDir dir, logs;
    dir.write("printer.json", kFiveThousandStarts);
    const std::vector<std::string> args = {"COM1", "whole.mfd", "0"};
    const auto start = std::chrono::steady_clock::now();
    test::RunResult clean = test::RunBinary(TAVRIN_BINARY, args, dir.path(), {{1, "sim:printer.json"}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(clean.code, 0) << clean.out;
    const std::string expected = dir.read("whole.mfd");
    ASSERT_EQ(dir.read("tavrin.bin").size(), 55u + 13u * 5000u);
    for (double at : {0.5, 0.9, 0.97, 1.0}) {
        SCOPED_TRACE("SIGINT at " + std::to_string(at) + " of the run");
        std::remove(dir.file("tavrin.bin").c_str());
        dir.write("TAVRIN.RET", "0");
        Program p;
        p.start(args, dir.path(), "sim:printer.json", logs.path());
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(took * at));
        kill(p.pid, SIGINT);
        ASSERT_TRUE(p.wait(20000)) << "the run did not end";
        ASSERT_TRUE(p.code == 0 || p.code == 1) << p.code << " " << p.errText;
        EXPECT_EQ(Result(dir), std::to_string(p.code));
        if (p.code == 0) {
            EXPECT_EQ(dir.read("tavrin.bin").size(), 55u + 13u * 5000u);
        } else if (dir.exists("tavrin.bin")) {
            EXPECT_EQ(dir.read("tavrin.bin").size(), 55u + 13u * 5000u) << "a partial profile";
        }
        ExpectTruthful(p, dir, "whole.mfd", expected);
    }
}

// The disk full during the download (the space test passed), and a working directory that cannot
// be written at all (the output elsewhere): the exit code is the status, and TAVRIN.RET holds the
// provisional 1 or nothing, never a 0 it could not replace.
TEST(RunEnd, FullDiskAndReadOnlyDirectory) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    {
        test::TempDir dir, logs;
        SmallDisk disk(dir.path(), 4 * 1024 * 1024 + 64 * 1024);
        ASSERT_TRUE(disk.mounted());
        // An MFD of 5 MiB: more than the disk holds once the space test has passed.
        dir.write("printer.json", R"({"mfd_total_size": 8388608, "memories": {"users": [{"user": 1,
            "first_coo": 1, "documents": 5000}], "sectors_per_document": 4}})");
        Program p;
        p.start({"COM1", "whole.mfd", "0"}, dir.path(), "sim:printer.json", logs.path());
        ASSERT_TRUE(p.wait(20000));
        EXPECT_EQ(p.code, 1) << p.errText;
        EXPECT_NE(p.errText.find("could not be written to the output file"), std::string::npos) << p.errText;
        const std::string result = Result(dir);
        EXPECT_TRUE(result == "1") << result;
        ExpectTruthful(p, dir, "whole.mfd", "");
    }
    {
        test::TempDir dir, elsewhere, logs;
        const std::string expected = inProcess("{}", kMf);
        SmallDisk disk(dir.path(), 1024 * 1024);
        ASSERT_TRUE(disk.mounted());
        ASSERT_TRUE(disk.makeReadOnly());
        Program p;
        p.start({"COM1", elsewhere.file("out.mf"), "3"}, dir.path(), "sim", logs.path());
        ASSERT_TRUE(p.wait(20000));
        EXPECT_EQ(p.code, 0) << p.errText;
        EXPECT_TRUE(elsewhere.read("out.mf") == expected);
        EXPECT_NE(p.errText.find("TAVRIN.RET could not be written (status 0)"), std::string::npos)
            << p.errText;
        EXPECT_EQ(Result(dir), "(none)");
    }
}

}  // namespace
