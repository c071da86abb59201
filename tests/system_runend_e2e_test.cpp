// The ways a run can end, each with the built tavrin as a user runs it: TAVRIN.RET never says 0
// for a run that did not succeed, the exit code is the status, the device's settings are given
// back (where the process lived to do it), and no temporary file is left behind.
//
// Real time over a pseudo-terminal (ecfsim --pty): SIGKILL at a random moment (with a report in
// place too), two SIGHUPs 1 ms apart (a terminal closed) once something is stored, SIGTERM with
// stderr on a pipe nobody reads, SIGQUIT and SIGUSR1 mid-download, the disk filling up after the
// last package; SIGINT before anything is stored, on a line that never answers. On the virtual
// clock (the built-in printer): SIGINT near the end of a whole MFD of 5,000 start sectors (the
// profile rebuild) and at random in the first 20 ms, the disk full during the download, a working
// directory that cannot be written, an earlier 0 that the start finds hard to replace (a full
// disk, ulimit -n 4 and 5 and -f 0, a read-only file system or directory), stdout and stderr
// closed, the memory running out.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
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

    // `extraEnv` is added to the environment; `prepare` runs in the child just before the exec,
    // its standard streams in place (it may limit or close them).
    void start(const std::vector<std::string>& args, const std::string& dir, const std::string& wiring,
               const std::string& logDir, bool closedStderr = false,
               const std::vector<std::string>& extraEnv = {}, void (*prepare)() = nullptr) {
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "TAVRIN_", 7) != 0)
                env.push_back(*e);
        env.push_back("TAVRIN_COM1=" + wiring);
        for (int com = 2; com <= 4; ++com)
            env.push_back("TAVRIN_COM" + std::to_string(com) + "=none");
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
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
            if (prepare)
                prepare();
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
    const char* line;     // what stderr must hold; null: not read
    bool report = false;  // TAVRIN_REPORT names a file that holds an earlier run's report
};

// Waits up to 15 s for out.mf to hold bytes of the download (the space test's 0x55 go into a
// file beside it; the MF begins with 0x10).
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

template <int kSignal>
void SignalOnceStored(pid_t pid, std::mt19937&, const test::TempDir& dir) {
    WaitForDownloadBytes(dir);
    kill(pid, kSignal);
}

// An earlier run's report: a success with its digest.
const char kEarlierReport[] = R"({"status": 0, "sha256": "00"})";

TEST(RunEnd, EndedFromOutsideDuringARealTimeDownload) {
    const std::string expected = inProcess(kSmallRandomMf, kMf);
    const RealTimeRow rows[] = {
        {"SIGKILL at a random moment", false, -1, KillAtRandom, nullptr},
        {"two SIGHUPs 1 ms apart", false, 1, TwoHangUps,
         "tavrin: stopped by SIGHUP (status 1); the partial output file is kept\n"},
        {"SIGTERM with stderr on a closed pipe", true, 1, TerminateWithStderrGone, nullptr},
        {"SIGKILL with a report in place", false, -1, KillAtRandom, nullptr, true},
        {"SIGQUIT mid-download", false, 1, SignalOnceStored<SIGQUIT>,
         "tavrin: stopped by SIGQUIT (status 1); the partial output file is kept\n"},
        {"SIGUSR1 mid-download", false, 1, SignalOnceStored<SIGUSR1>,
         "tavrin: stopped by SIGUSR1 (status 1); the partial output file is kept\n"},
    };
    std::mt19937 random(std::random_device{}());
    for (const RealTimeRow& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir, logs;
        dir.write("TAVRIN.RET", "0");  // an earlier run's success
        RealPrinter printer(logs, kSmallRandomMf);
        termios before{};
        ASSERT_TRUE(Settings(printer.wiring, before));
        std::vector<std::string> env;
        if (row.report) {
            dir.write("report.json", kEarlierReport);
            env.push_back("TAVRIN_REPORT=" + dir.file("report.json"));
        }
        Program p;
        p.start(kMf, dir.path(), printer.wiring, logs.path(), row.closedStderr, env);
        row.act(p.pid, random, dir);
        ASSERT_TRUE(p.wait(10000)) << "the run did not end";
        if (row.report) {
            // Killed: the report says the run has not ended.
            const std::string report = dir.read("report.json");
            EXPECT_EQ(report.rfind("{\"status\": 1, \"provisional\": true", 0), 0u) << report;
        }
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
    // The download is whole and its status 0; no new TAVRIN.RET fits on the disk, so the status
    // is written over the provisional 1 in place.
    EXPECT_EQ(p.code, 0) << p.errText;
    EXPECT_TRUE(dir.read("out.mf") == expected);
    EXPECT_EQ(p.errText.find("TAVRIN.RET could not be written"), std::string::npos) << p.errText;
    EXPECT_EQ(Result(dir), "0");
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

// What the child is given before the exec: limits, closed streams, another user.
// As a shell gives them: the standard streams alone are open.
void Descriptors(rlim_t count) {
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    const struct rlimit limit = {count, count};
    setrlimit(RLIMIT_NOFILE, &limit);
}
void FourDescriptors() {
    Descriptors(4);
}
void SevenDescriptors() {
    Descriptors(7);
}
void NoFileSize() {
    const struct rlimit limit = {0, 0};
    setrlimit(RLIMIT_FSIZE, &limit);
}
void StdoutAndStderrClosed() {
    close(1);
    close(2);
}
const uid_t kNobody = 65534;
void AsNobody() {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
        _exit(126);
}

// Every way the start of a run can find TAVRIN.RET hard to write, with an earlier run's 0 in
// it: the provisional status takes its place (written over in place where no new file can be
// made), or the earlier file goes, or the run does not start at all and downloads nothing.
TEST(RunEnd, AnEarlierZeroNeverOutlivesTheStart) {
    enum class Disk { Any, Full, ReadOnly, ReadOnlyDirectoryOfNobody };
    struct Row {
        const char* name;
        Disk disk;
        void (*prepare)();
        std::vector<std::string> args;  // "@" stands for the directory of the output file
        int code;
        const char* result;  // TAVRIN.RET afterwards
        const char* said;    // on stdout or stderr
    };
    const std::vector<Row> rows = {
        {"a full disk", Disk::Full, nullptr, {"COM1", "out.mf", "3"}, 2, "2", "Sem espaco em disco."},
        {"ulimit -n 4", Disk::Any, FourDescriptors, {"COM1", "out.mf", "3"}, 2, "2", "Too many open files"},
        {"ulimit -n 7", Disk::Any, SevenDescriptors, {"COM1", "out.mf", "3"}, 0, "0", ""},
        {"ulimit -f 0",
         Disk::Any,
         NoFileSize,
         {"COM1", "out.mf", "3"},
         2,
         "(none)",
         "TAVRIN.RET could not be written (status 2)"},
        {"a read-only file system",
         Disk::ReadOnly,
         nullptr,
         {"COM1", "@/out.mf", "3"},
         2,
         "0",
         "TAVRIN.RET holds an earlier status and can be neither replaced nor removed"},
        {"a working directory its user made read-only",
         Disk::ReadOnlyDirectoryOfNobody,
         AsNobody,
         {"COM1", "@/out.mf", "1", "320105", "311205"},
         7,
         "7",
         "Data inicial invalida"},
    };
    if (geteuid() != 0)
        GTEST_SKIP() << "small disks and another user need root";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' own checks need descriptors of their own (a pipe to probe memory).
        if (row.prepare == FourDescriptors || row.prepare == SevenDescriptors)
            continue;
#endif
        test::TempDir dir, elsewhere, logs;
        std::unique_ptr<SmallDisk> disk;
        if (row.disk == Disk::Full || row.disk == Disk::ReadOnly) {
            disk.reset(new SmallDisk(dir.path(), 1024 * 1024));
            ASSERT_TRUE(disk->mounted());
        }
        dir.write("TAVRIN.RET", "0");
        if (row.disk == Disk::Full) {
            const int fd = open(dir.file("filler").c_str(), O_WRONLY | O_CREAT, 0600);
            static const char block[4096] = {};
            while (fd >= 0 && write(fd, block, sizeof block) == ssize_t(sizeof block)) {
            }
            close(fd);
        }
        if (row.disk == Disk::ReadOnly) {
            ASSERT_TRUE(disk->makeReadOnly());
        }
        if (row.disk == Disk::ReadOnlyDirectoryOfNobody) {
            for (const test::TempDir* d : {&dir, &elsewhere, &logs})
                ASSERT_EQ(chown(d->path().c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(chown(dir.file("TAVRIN.RET").c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
        }
        std::vector<std::string> args = row.args;
        for (std::string& a : args)
            if (a.rfind("@/", 0) == 0)
                a = elsewhere.file(a.substr(2));
        Program p;
        p.start(args, dir.path(), "sim", logs.path(), false, {}, row.prepare);
        ASSERT_TRUE(p.wait(20000));
        const std::string said = logs.read("stdout.txt") + p.errText;
        EXPECT_EQ(p.code, row.code) << said;
        EXPECT_EQ(Result(dir), row.result) << said;
        EXPECT_NE(said.find(row.said), std::string::npos) << said;
        EXPECT_TRUE(Temporaries(dir.path()).empty()) << Temporaries(dir.path())[0];
        // No download while TAVRIN.RET held the earlier 0.
        if (std::string(row.result) == "0") {
            EXPECT_FALSE(elsewhere.exists("out.mf"));
        }
        chmod(dir.path().c_str(), 0755);
    }
}

// stdout and stderr closed: the output file is never one of them, and a damaged MFD, whose
// integrity line goes to stderr, is stored byte for byte as with the streams open.
TEST(RunEnd, ClosedStandardStreamsNeverTakeTheOutputFile) {
    const char kDamaged[] = R"({"memories": {"faults": [512, 2560]}})";
    const std::vector<std::string> args = {"COM1", "whole.mfd", "0"};
    const std::string expected = inProcess(kDamaged, args);
    test::TempDir dir, logs;
    dir.write("printer.json", kDamaged);
    Program p;
    p.start(args, dir.path(), "sim:printer.json", logs.path(), false, {}, StdoutAndStderrClosed);
    ASSERT_TRUE(p.wait(60000));
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(Result(dir), "0");
    EXPECT_TRUE(dir.read("whole.mfd") == expected)
        << dir.read("whole.mfd").size() << " bytes, not " << expected.size();
}

// SIGINT at random moments of a run's first 20 ms, against the simulated printer: a run that
// lived to install its handlers never leaves the earlier 0. A run killed before (the signal's
// default during the exec and the loading of the program) is counted: that window is the host's.
TEST(RunEnd, InterruptInTheFirstMilliseconds) {
    const std::string expected = inProcess("{}", kMf);
    std::mt19937 random(std::random_device{}());
    int beforeHandlers = 0, ended = 0;
    for (int trial = 0; trial < 120; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        test::TempDir dir, logs;
        dir.write("TAVRIN.RET", "0");
        Program p;
        p.start(kMf, dir.path(), "sim", logs.path());
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        kill(p.pid, SIGINT);
        ASSERT_TRUE(p.wait(20000));
        if (p.signal == SIGINT) {
            ++beforeHandlers;
            continue;
        }
        ++ended;
        ASSERT_TRUE(p.code == 0 || p.code == 1) << p.code << " " << p.errText;
        EXPECT_EQ(Result(dir), std::to_string(p.code));
        ExpectTruthful(p, dir, "out.mf", expected);
    }
    std::printf("%d of 120 runs ended by SIGINT before their handlers, %d through their own end\n",
                beforeHandlers, ended);
    EXPECT_GT(ended, 0);
}

// Address space limits from too small to load the program to enough for a whole MFD: wherever
// the memory runs out once main is reached, the run ends through its own end with status 12 and
// its line (or the program's own message of too little memory at the start), never by an abort. (Not under
// the address sanitizer, whose shadow memory needs far more room.)
rlim_t g_addressSpace = 0;
void LimitAddressSpace() {
    const struct rlimit limit = {g_addressSpace, g_addressSpace};
    setrlimit(RLIMIT_AS, &limit);
}

TEST(RunEnd, OutOfMemoryEndsThroughTheRunsOwnEnd) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than any limit here";
#endif
    int outOfMemory = 0;
    for (rlim_t kib = 9000; kib <= 16000; kib += 125) {
        SCOPED_TRACE("ulimit -v " + std::to_string(kib));
        test::TempDir dir, logs;
        dir.write("TAVRIN.RET", "0");
        g_addressSpace = kib * 1024;
        Program p;
        p.start({"COM1", "whole.mfd", "0"}, dir.path(), "sim", logs.path(), false,
                {"TAVRIN_REPORT=" + dir.file("r.json")}, LimitAddressSpace);
        ASSERT_TRUE(p.wait(60000));
        // The loader found no room for the program's libraries, or the static initialisers none
        // for their objects: the program never reached main (TAVRIN.RET still the earlier 0).
        if (p.code == 127 || (p.signal == SIGABRT && Result(dir) == "0"))
            continue;
        EXPECT_EQ(p.signal, 0) << "ended by signal " << p.signal;
        EXPECT_EQ(Result(dir), std::to_string(p.code));
        if (p.code != 12) {
            EXPECT_EQ(p.code, 0) << p.errText;
            continue;
        }
        // The program's own check of the memory at the start, or the memory running out later.
        if (logs.read("stdout.txt") == "Mem\xF3ria dispon\xEDvel menor que 100kbytes.\r\n")
            continue;
        ++outOfMemory;
        EXPECT_NE(p.errText.find("tavrin: out of memory (status 12)"), std::string::npos) << p.errText;
        EXPECT_EQ(dir.read("r.json").rfind("{\"status\": 12, \"provisional\": false", 0), 0u)
            << dir.read("r.json");
    }
    EXPECT_GT(outOfMemory, 0) << "no limit let the program start and then ran out";
}

}  // namespace
