#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host/file_faults.h"
#include "stream/dosoutputstream.h"

namespace {

// Each test runs in a fresh directory of its own.
class DosOutputStream : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/stream_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        ASSERT_EQ(chdir(dir), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir("/"), 0);
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static bool Exists(const char* name) {
        struct stat st;
        return stat(name, &st) == 0;
    }
    // The names in the directory, sorted, joined by spaces ("stdout" of a death test left out).
    static std::string Entries() {
        std::vector<std::string> names;
        if (DIR* d = opendir(".")) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.' && std::strcmp(e->d_name, "stdout") != 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        std::string text;
        for (const std::string& n : names)
            text += (text.empty() ? "" : " ") + n;
        return text;
    }
    static std::string Contents(const char* name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Files up to `bytes` long from now on in this process; writing more fails instead of
    // raising SIGXFSZ. For the child processes of death tests only.
    static void LimitFileSize(rlim_t bytes) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
    }

    // Standard output goes to the file "stdout" from now on. For the child processes of death
    // tests only, where the parent reads the file afterwards.
    static void CaptureStdout() {
        if (!std::freopen("stdout", "wb", stdout))
            _exit(99);
    }

    std::string m_dir;
};

TEST_F(DosOutputStream, ConstructionLeavesTheFileAsItWasAndTheDownloadGoesIntoIt) {
    std::FILE* old = std::fopen("out.mfd", "wb");
    std::fputs("old contents", old);
    std::fclose(old);
    ASSERT_EQ(chmod("out.mfd", 0640), 0);
    struct stat before;
    ASSERT_EQ(stat("out.mfd", &before), 0);

    // The disk is tested beside the file: the file itself is untouched, nothing else is left.
    CDosOutputStream stream("out.mfd");
    EXPECT_EQ(Contents("out.mfd"), "old contents");
    EXPECT_EQ(Entries(), "out.mfd");
    EXPECT_STREQ(stream.GetFilename(), "out.mfd");

    // The transfer begins: the same file, emptied, keeps its mode.
    ASSERT_TRUE(stream.Open());
    struct stat opened;
    ASSERT_EQ(stat("out.mfd", &opened), 0);
    EXPECT_EQ(opened.st_ino, before.st_ino);
    EXPECT_EQ(opened.st_size, 0);
    unsigned char bytes[] = {0x00, 0x0A, 0x0D, 0xFF};
    char text[] = "text\n";
    char empty[] = "";
    EXPECT_TRUE(stream.Write(bytes, 4));
    // Setting the data so far off for the disk leaves the writing where it was.
    stream.StartWriteback();
    EXPECT_TRUE(stream.Write(empty));
    EXPECT_TRUE(stream.Write(text));
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(Contents("out.mfd"), std::string("\x00\x0A\x0D\xFFtext\n", 9));
    struct stat written;
    ASSERT_EQ(stat("out.mfd", &written), 0);
    EXPECT_EQ(written.st_mode & 0777, 0640u);

    // Open again truncates.
    ASSERT_TRUE(stream.Open());
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(Contents("out.mfd"), "");
}

TEST_F(DosOutputStream, NameIsTakenOnlyWhenTheTransferBegins) {
    const mode_t mask = umask(027);
    {
        CDosOutputStream stream("new.mfd");
        EXPECT_EQ(Entries(), "");  // a run that ends now leaves no file
        ASSERT_TRUE(stream.Open());
        struct stat st;
        ASSERT_EQ(stat("new.mfd", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);  // a new file gets the user's umask
    }
    umask(mask);
}

TEST_F(DosOutputStream, CallsOutOfOrderAreRefused) {
    CDosOutputStream stream("out.mfd");
    unsigned char byte = 0x41;
    EXPECT_FALSE(stream.Write(&byte, 1));
    EXPECT_FALSE(stream.Close());
    ASSERT_TRUE(stream.Open());
    EXPECT_FALSE(stream.Open());
    EXPECT_FALSE(stream.Write(&byte, -1));
    EXPECT_TRUE(stream.Close());
    EXPECT_FALSE(stream.Close());
}

TEST_F(DosOutputStream, OpenWritesIntoTheTestedFileWhateverTheNameBecame) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    std::FILE* old = std::fopen("sub/out.mfd", "wb");
    std::fputs("old", old);
    std::fclose(old);
    CDosOutputStream stream("sub/out.mfd");
    // Someone replaces the tested file by their own: the download never goes into theirs.
    ASSERT_EQ(rename("sub/out.mfd", "tested.mfd"), 0);
    std::FILE* planted = std::fopen("sub/out.mfd", "wb");
    std::fputs("planted", planted);
    std::fclose(planted);
    ASSERT_TRUE(stream.Open());
    unsigned char bytes[] = {0x41, 0x42};
    EXPECT_TRUE(stream.Write(bytes, 2));
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(Contents("tested.mfd"), "AB");
    EXPECT_EQ(Contents("sub/out.mfd"), "planted");
    // A name that was free when looked at and is taken by the time the transfer begins: refused.
    CDosOutputStream fresh("sub/new.mfd");
    planted = std::fopen("sub/new.mfd", "wb");
    std::fputs("planted", planted);
    std::fclose(planted);
    EXPECT_FALSE(fresh.Open());
    EXPECT_EQ(Contents("sub/new.mfd"), "planted");
}

TEST_F(DosOutputStream, NamesThatCannotBeCreatedEndTheRunWithStatus2) {
    EXPECT_EXIT(
        {
            CaptureStdout();
            CDosOutputStream stream("missing/out.mfd");
        },
        ::testing::ExitedWithCode(2), "");
    EXPECT_EQ(Contents("stdout"), "Nome de arquivo invalido.\r\n");
    EXPECT_FALSE(Exists("missing"));
    // 1024 characters whose first 1023 name the file "x" here: the cut name must not be used.
    std::string cutToX;
    for (int i = 0; i < 511; ++i)
        cutToX += "./";
    cutToX += "xy";
    EXPECT_EXIT(
        {
            CaptureStdout();
            CDosOutputStream stream(cutToX.c_str());
            _exit(0);
        },
        ::testing::ExitedWithCode(2), "");
    EXPECT_EQ(Contents("stdout"), "Nome de arquivo invalido.\r\n");
    std::string longName(1024, 'n');
    EXPECT_EXIT(CDosOutputStream(longName.c_str()), ::testing::ExitedWithCode(2), "");
    // 1023 characters fit the name, but no file system takes such a component.
    EXPECT_EXIT(CDosOutputStream(std::string(1023, 'n').c_str()), ::testing::ExitedWithCode(2), "");
    EXPECT_FALSE(Exists(longName.substr(0, 1023).c_str()));
}

// The file type of name, not following a last symbolic link; 0 when there is nothing.
mode_t TypeOf(const char* name) {
    struct stat st;
    return lstat(name, &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Constructing a stream on name, in a child: exit code 2 and the message, or a hang caught by the
// alarm (a FIFO with no reader blocks the test's open).
void ExpectRefused(const char* name) {
    EXPECT_EXIT(
        {
            alarm(5);
            if (!std::freopen("stdout", "wb", stdout))
                _exit(99);
            CDosOutputStream stream(name);
            _exit(0);
        },
        ::testing::ExitedWithCode(2), "")
        << name;
    std::ifstream in("stdout", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Nome de arquivo invalido.\r\n") << name;
}

TEST_F(DosOutputStream, NamesThatAreNotRegularFilesAreRefusedAndLeftAlone) {
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    ASSERT_EQ(mkdir("dir", 0755), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "sock");
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(symlink("fifo", "to-fifo"), 0);
    ASSERT_EQ(symlink("dir", "to-dir"), 0);

    const struct {
        const char* name;
        mode_t type;
    } cases[] = {{"fifo", S_IFIFO},    {"dir", S_IFDIR},    {"dir/", S_IFDIR},  {"sock", S_IFSOCK},
                 {"to-fifo", S_IFLNK}, {"to-dir", S_IFLNK}, {"./fifo", S_IFIFO}};
    for (const auto& c : cases) {
        ExpectRefused(c.name);
        EXPECT_EQ(TypeOf(c.name), c.type) << c.name;
    }
    EXPECT_EQ(TypeOf("fifo"), S_IFIFO);
    close(sock);
}

TEST_F(DosOutputStream, DeviceNodesAreRefusedAndLeftAlone) {
    // The null device's numbers; creating a node needs the right to, which a test may not have.
    if (mknod("null", S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod not permitted here";
    ExpectRefused("null");
    EXPECT_EQ(TypeOf("null"), S_IFCHR);
}

TEST_F(DosOutputStream, LinkOfTheUserStandsForItsFileAndAnyOtherLinkIsRefused) {
    std::FILE* old = std::fopen("target.mfd", "wb");
    std::fputs("old contents", old);
    std::fclose(old);
    ASSERT_EQ(symlink("target.mfd", "link.mfd"), 0);

    CDosOutputStream stream("link.mfd");
    // The link stays and leads to the file, emptied when the transfer begins.
    EXPECT_EQ(Contents("target.mfd"), "old contents");
    EXPECT_EQ(TypeOf("link.mfd"), S_IFLNK);
    ASSERT_TRUE(stream.Open());
    unsigned char bytes[] = {0x41, 0x42};
    EXPECT_TRUE(stream.Write(bytes, 2));
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(Contents("target.mfd"), "AB");
    EXPECT_EQ(TypeOf("link.mfd"), S_IFLNK);

    // A link that leads nowhere yet: the file it names is created.
    ASSERT_EQ(symlink("later.mfd", "dangling.mfd"), 0);
    CDosOutputStream later("dangling.mfd");
    EXPECT_EQ(TypeOf("later.mfd"), 0);
    ASSERT_TRUE(later.Open());
    EXPECT_EQ(TypeOf("dangling.mfd"), S_IFLNK);
    EXPECT_EQ(TypeOf("later.mfd"), S_IFREG);

    // A link owned by another user is refused, and what it leads to is not touched.
    ASSERT_EQ(symlink("target.mfd", "foreign.mfd"), 0);
    if (geteuid() != 0 || lchown("foreign.mfd", 65534, 65534) != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    ExpectRefused("foreign.mfd");
    EXPECT_EQ(Contents("target.mfd"), "AB");
}

TEST_F(DosOutputStream, LessThanFourMegabytesOfRoomEndsTheRunAndLeavesNoFile) {
    EXPECT_EXIT(
        {
            LimitFileSize(4 * 1024 * 1024 - 1);
            CaptureStdout();
            CDosOutputStream stream("out.mfd");
        },
        ::testing::ExitedWithCode(2), "");
    EXPECT_EQ(Contents("stdout"), "Sem espaco em disco.\r\n");
    EXPECT_EQ(Entries(), "");
    // Exactly 4 MiB of room is enough; an earlier file stays as it was, failed test or not.
    std::FILE* old = std::fopen("out.mfd", "wb");
    std::fputs("earlier", old);
    std::fclose(old);
    EXPECT_EXIT(
        {
            LimitFileSize(4 * 1024 * 1024 - 1);
            CDosOutputStream stream("out.mfd");
        },
        ::testing::ExitedWithCode(2), "");
    EXPECT_EQ(Contents("out.mfd"), "earlier");
    EXPECT_EQ(Entries(), "out.mfd");
    EXPECT_EXIT(
        {
            LimitFileSize(4 * 1024 * 1024);
            CDosOutputStream stream("out.mfd");
            _exit(Contents("out.mfd") == "earlier" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DosOutputStream, InstalledExitRoutineEndsTheRun) {
    EXPECT_EXIT(
        {
            SetExitRoutine([](int ret) { _exit(40 + ret); });
            CDosOutputStream stream("missing/out.mfd");
        },
        ::testing::ExitedWithCode(42), "");
}

TEST_F(DosOutputStream, WriteThatTheDiskCannotHoldIsReported) {
    // Exit code 0 only when the stream reported the short write (and the close of a file whose
    // buffered bytes could not go out).
    EXPECT_EXIT(
        {
            LimitFileSize(4 * 1024 * 1024 + 100);
            CDosOutputStream stream("out.mfd");
            if (!stream.Open())
                _exit(3);
            static unsigned char block[4096];
            bool failed = false;
            for (int i = 0; i < 1100 && !failed; ++i)
                failed = !stream.Write(block, 4096);
            _exit(failed ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            LimitFileSize(100);
            CDosOutputStream stream("out.mfd");
            _exit(1);
        },
        ::testing::ExitedWithCode(2), "");
    // Close makes the data durable: a failed fsync fails it.
    EXPECT_EXIT(
        {
            CDosOutputStream stream("out.mfd");
            if (!stream.Open())
                _exit(3);
            static unsigned char block[4096];
            bool written = stream.Write(block, 4096);
            pc::setFileFault([] { return true; });
            _exit(written && !stream.Close() ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

// Close of a file the run created syncs the file and then its directory, so that the name
// survives a power cut too; either failing fails it. A file that was there needs the first only.
long g_seamCalls = 0;
long g_failAt = 0;
bool CountedFault() {
    return ++g_seamCalls == g_failAt;
}

TEST_F(DosOutputStream, CloseOfANewFileSyncsItsDirectoryToo) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    std::FILE* old = std::fopen("sub/old.mfd", "wb");
    std::fclose(old);
    const struct {
        const char* name;
        long steps;  // seam calls of the first Close
    } cases[] = {{"sub/new.mfd", 2}, {"sub/old.mfd", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (long failAt = 0; failAt <= c.steps; ++failAt) {
            unlink("sub/new.mfd");
            CDosOutputStream stream(c.name);
            ASSERT_TRUE(stream.Open());
            unsigned char bytes[] = {0x41};
            ASSERT_TRUE(stream.Write(bytes, 1));
            g_seamCalls = 0;
            g_failAt = failAt;
            pc::setFileFault(CountedFault);
            const bool closed = stream.Close();
            pc::setFileFault(nullptr);
            EXPECT_EQ(closed, failAt == 0) << "failing step " << failAt;
            EXPECT_EQ(g_seamCalls, failAt == 0 ? c.steps : failAt);
        }
    }
}

}  // namespace
