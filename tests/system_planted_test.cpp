// Things planted by someone else at the names the program writes and reads: for each work file
// and the output name, a symbolic link to a victim file of another user, a hard link to it, a
// FIFO and a directory.
// The victim is never touched, nothing hangs, the status and TAVRIN.RET are true, and a planted
// name that stands in the program's way gets one line on stderr. Then the old race on
// TAVRIN.TMP: a process replacing it (and TAVRIN.RET) by links in a loop during 20 runs of
// "tavrin /v". Last, the output renamed while the download runs and a link or a FIFO put at its
// name: what is read back (the profile, the sector check, the report's digest) is the file the
// run wrote, and the planted name is neither read nor waited on.
//
// The runs are downloads by date from the built-in printer on the virtual clock: without a
// profile that reads tavrin.bin, downloads the whole MFD and writes the profile.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/file_digest.h"
#include "support/run_binary.h"

namespace {

const uid_t kOther = 65534;  // nobody
const char kSecret[] = "the victim's own bytes";

enum class Plant { ForeignLink, ForeignHardLink, Fifo, Directory };

const char* PlantName(Plant p) {
    return p == Plant::ForeignLink       ? "a link of another user"
           : p == Plant::ForeignHardLink ? "a hard link to another user's file"
           : p == Plant::Fifo            ? "a FIFO"
                                         : "a directory";
}

// A victim file of another user, mode 0600, outside the working directory.
struct Victim {
    explicit Victim(const test::TempDir& dir, const std::string& bytes = kSecret)
        : path(dir.file("victim")), secret(bytes) {
        dir.write("victim", secret);
        chmod(path.c_str(), 0600);
        if (chown(path.c_str(), kOther, kOther) != 0)
            owned = false;
    }
    void expectUntouched(const test::TempDir& dir) const {
        EXPECT_EQ(dir.read("victim"), secret) << "the victim was written";
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << "the victim is gone";
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (owned) {
            EXPECT_EQ(st.st_uid, kOther);
        }
    }
    std::string path;
    std::string secret;
    bool owned = true;
};

bool PlantAt(const test::TempDir& dir, const std::string& name, Plant plant, const Victim& victim) {
    const std::string path = dir.file(name);
    switch (plant) {
        case Plant::ForeignLink:
            return symlink(victim.path.c_str(), path.c_str()) == 0 &&
                   lchown(path.c_str(), kOther, kOther) == 0;
        case Plant::ForeignHardLink:
            // Where the system does not protect hard links, anyone may make one to any file.
            return link(victim.path.c_str(), path.c_str()) == 0;
        case Plant::Fifo:
            return mkfifo(path.c_str(), 0666) == 0;
        case Plant::Directory:
            return mkdir(path.c_str(), 0777) == 0;
    }
    return false;
}

mode_t TypeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

TEST(Planted, AtEveryWorkFileAndTheOutputName) {
    struct Row {
        const char* name;
        Plant plant;
        int code;
        const char* result;  // what TAVRIN.RET holds; null: the plant is still there
        bool said;           // one stderr line names it
    };
    const std::vector<Row> rows = {
        // The output name: refused like a name that cannot be created.
        {"out.mfd", Plant::ForeignLink, 2, "2", true},
        {"out.mfd", Plant::ForeignHardLink, 2, "2", true},
        {"out.mfd", Plant::Fifo, 2, "2", true},
        {"out.mfd", Plant::Directory, 2, "2", true},
        // The profile: read as no profile, then replaced by the new one (the link or FIFO itself
        // is replaced); a directory cannot be replaced, and the download still succeeded.
        {"tavrin.bin", Plant::ForeignLink, 0, "0", true},
        {"tavrin.bin", Plant::ForeignHardLink, 0, "0", true},
        {"tavrin.bin", Plant::Fifo, 0, "0", true},
        {"tavrin.bin", Plant::Directory, 0, "0", true},
        // The result file: replaced by rename; a directory cannot be, and the exit code tells.
        {"TAVRIN.RET", Plant::ForeignLink, 0, "0", false},
        {"TAVRIN.RET", Plant::ForeignHardLink, 0, "0", false},
        {"TAVRIN.RET", Plant::Fifo, 0, "0", false},
        {"TAVRIN.RET", Plant::Directory, 0, nullptr, true},
        // The old temporary names are not the program's any more.
        {"TAVRIN.TMP", Plant::ForeignLink, 0, "0", false},
        {"TAVRIN.TMP", Plant::Fifo, 0, "0", false},
        {"TAVRIN.TMP", Plant::Directory, 0, "0", false},
        {"tav.tmp", Plant::ForeignLink, 0, "0", false},
        {"tav.tmp", Plant::Fifo, 0, "0", false},
        {"tav.tmp", Plant::Directory, 0, "0", false},
    };
    const bool root = geteuid() == 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(PlantName(row.plant)) + " at " + row.name);
        if ((row.plant == Plant::ForeignLink || row.plant == Plant::ForeignHardLink) && !root)
            continue;  // another user's file or link needs root
        test::TempDir dir, outside;
        const Victim victim(outside);
        ASSERT_TRUE(PlantAt(dir, row.name, row.plant, victim));
        const mode_t planted = TypeOf(dir.file(row.name));
        test::ChildProcess run(
            {TAVRIN_BINARY, "COM1", "out.mfd", "1", "241225", "241225"}, dir.path(),
            {"TAVRIN_COM1=sim", "TAVRIN_COM2=none", "TAVRIN_COM3=none", "TAVRIN_COM4=none"});
        ASSERT_TRUE(run.finish(20000)) << "the run hung";
        EXPECT_EQ(run.code, row.code) << run.out << run.err;
        if (row.code == 2) {
            EXPECT_NE(run.out.find("Nome de arquivo invalido.\r\n"), std::string::npos) << run.out;
        }
        if (row.result) {
            EXPECT_EQ(TypeOf(dir.file("TAVRIN.RET")), S_IFREG);
            EXPECT_EQ(dir.read("TAVRIN.RET"), row.result);
        } else {
            EXPECT_EQ(TypeOf(dir.file("TAVRIN.RET")), S_IFDIR);
        }
        if (row.said) {
            EXPECT_NE(run.err.find(row.name), std::string::npos) << run.err;
        }
        // A planted directory, and what stands at a name the program no longer uses, stay as
        // they were; a refused output name too.
        if (row.plant == Plant::Directory || row.code == 2 ||
            std::string(row.name).find("tmp") != std::string::npos ||
            std::string(row.name).find("TMP") != std::string::npos) {
            EXPECT_EQ(TypeOf(dir.file(row.name)), planted);
        }
        if (row.code == 0 && std::string(row.name) != "out.mfd") {
            EXPECT_EQ(dir.read("out.mfd").size() > 524288u, true);
        }
        victim.expectUntouched(outside);
    }
}

TEST(Planted, RaceOnTheResultFileNeverReachesTheVictim) {
    test::TempDir dir, outside;
    const Victim victim(outside);
    std::atomic<bool> stop{false};
    std::atomic<long> planted{0};
    // Another user puts links at the old temporary name and at the result file, over and over.
    std::thread racer([&] {
        const std::string names[] = {dir.file("TAVRIN.TMP"), dir.file("TAVRIN.RET")};
        for (long i = 0; !stop; ++i) {
            const std::string& name = names[i % 2];
            unlink(name.c_str());
            if (symlink(victim.path.c_str(), name.c_str()) == 0) {
                if (geteuid() == 0)
                    lchown(name.c_str(), kOther, kOther);
                ++planted;
            }
        }
    });
    for (int i = 0; i < 20; ++i) {
        const test::RunResult r = test::RunBinary(TAVRIN_BINARY, {"/v"}, dir.path());
        EXPECT_EQ(r.code, 0);
    }
    stop = true;
    racer.join();
    EXPECT_GT(planted.load(), 20);
    victim.expectUntouched(outside);
}

// Waits until `name` is created in the directory `watch` watches (at most 10 s).
bool AwaitCreated(int watch, const std::string& name) {
    alignas(inotify_event) char buffer[4096];
    for (int i = 0; i < 1000; ++i) {
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 10) != 1)
            continue;
        const ssize_t n = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->len > 0 && name == e->name)
                return true;
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    return false;
}

TEST(Planted, TheOutputSwappedDuringTheRunIsNotWhatIsReadBack) {
    // What a run that nobody disturbs leaves: its file and its profile.
    test::TempDir quiet;
    const std::vector<std::string> env = {"TAVRIN_COM1=sim", "TAVRIN_REPORT=report.json"};
    const std::vector<std::string> argv = {TAVRIN_BINARY, "COM1", "out.mfd", "0"};
    {
        test::ChildProcess run(argv, quiet.path(), env);
        ASSERT_TRUE(run.finish(20000));
        ASSERT_EQ(run.code, 0) << run.err;
    }
    const std::string download = quiet.read("out.mfd"), profile = quiet.read("tavrin.bin");
    ASSERT_GT(profile.size(), 55u) << "the undisturbed profile has entries";

    for (const Plant plant : {Plant::ForeignLink, Plant::Fifo}) {
        SCOPED_TRACE(std::string(PlantName(plant)) + " put in place of the output during the run");
        test::TempDir dir, outside;
        const Victim victim(outside);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
        test::ChildProcess run(argv, dir.path(), env);
        // The output is created open: from then on the run writes through its descriptor. The
        // run is held while its output is renamed away and the plant put at its name.
        ASSERT_TRUE(AwaitCreated(watch, "out.mfd"));
        run.signal(SIGSTOP);
        close(watch);
        ASSERT_EQ(rename(dir.file("out.mfd").c_str(), dir.file("moved.mfd").c_str()), 0);
        struct stat st;
        ASSERT_EQ(stat(dir.file("moved.mfd").c_str(), &st), 0);
        ASSERT_NE(std::size_t(st.st_size), download.size()) << "the swap came after the download";
        if (plant == Plant::ForeignLink && geteuid() != 0) {
            ASSERT_EQ(symlink(victim.path.c_str(), dir.file("out.mfd").c_str()), 0);  // the user's own link
        } else {
            ASSERT_TRUE(PlantAt(dir, "out.mfd", plant, victim));
        }
        run.signal(SIGCONT);
        ASSERT_TRUE(run.finish(20000)) << "the run hung on the planted name";
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(dir.read("TAVRIN.RET"), "0");
        EXPECT_EQ(run.err.find("could not be read back"), std::string::npos) << run.err;
        // The run's own file, read back whole: the profile of its start sectors, the report of its
        // bytes and digest, every sector checked.
        EXPECT_EQ(dir.read("moved.mfd"), download);
        EXPECT_EQ(dir.read("tavrin.bin").size(), profile.size());
        const nlohmann::json report = nlohmann::json::parse(dir.read("report.json"), nullptr, false);
        EXPECT_EQ(report["status"], 0);
        EXPECT_EQ(report["file_bytes"], download.size());
        EXPECT_EQ(report["sha256"], test::Sha256OfFile(dir.file("moved.mfd")));
        EXPECT_EQ(report["mfd_bad_sectors"], 0);
        EXPECT_GT(report["mfd_sectors"].get<long>(), 0);
        EXPECT_EQ(TypeOf(dir.file("out.mfd")), plant == Plant::Fifo ? S_IFIFO : S_IFLNK);
        victim.expectUntouched(outside);
    }
}

// Another user's link in a directory component of every name the program writes or reads:
// "shared" is world-writable and sticky, and shared/d, a link of another user, leads to the
// victim's directory. Nothing is written or read through it; a name that needs it is refused as
// the same name would be with the link at its last component.
TEST(Planted, AnotherUsersLinkInADirectoryComponent) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    const std::vector<std::string> sim = {"TAVRIN_COM1=sim", "TAVRIN_COM2=none", "TAVRIN_COM3=none",
                                          "TAVRIN_COM4=none"};
    struct Row {
        const char* name;
        std::vector<std::string> argv;  // "@" stands for shared/d/victim; argv[0] "ecfsim": the simulator
        std::vector<std::string> env;   // the same
        int code;                       // -1: anything but 0
        const char* said;               // on stderr or stdout
    };
    const std::vector<Row> rows = {
        {"the output file", {"COM1", "@", "3"}, {}, 2, "Nome de arquivo invalido."},
        {"TAVRIN_REPORT", {"COM1", "out.mf", "3"}, {"TAVRIN_REPORT=@"}, 0, "the report could not be written"},
        {"TAVRIN_TRACE",
         {"COM1", "out.mf", "3"},
         {"TAVRIN_TRACE=@"},
         0,
         "a symbolic link owned by another user"},
        {"the profile dump", {"xpbin", "@"}, {}, 2, "Nome de arquivo invalido."},
        {"sim:FILE",
         {"COM1", "out.mf", "3"},
         {"TAVRIN_COM1=sim:@"},
         -1,
         "a symbolic link owned by another user"},
        {"ecfsim --description",
         {"ecfsim", "--pty", "--description", "@"},
         {},
         -1,
         "a symbolic link owned by another user"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir, outside;
        // A valid printer description: a name that followed the link would run on it.
        const Victim victim(outside, "{}");
        ASSERT_EQ(mkdir(dir.file("shared").c_str(), 01777), 0);
        ASSERT_EQ(chmod(dir.file("shared").c_str(), 01777), 0);
        ASSERT_EQ(symlink(outside.path().c_str(), dir.file("shared/d").c_str()), 0);
        ASSERT_EQ(lchown(dir.file("shared/d").c_str(), kOther, kOther), 0);
        auto planted = [](std::string text) {
            const std::string::size_type at = text.find('@');
            return at == std::string::npos ? text : text.replace(at, 1, "shared/d/victim");
        };
        std::vector<std::string> argv = {row.argv[0] == "ecfsim" ? ECFSIM_BINARY : TAVRIN_BINARY};
        for (std::size_t i = row.argv[0] == "ecfsim" ? 1 : 0; i < row.argv.size(); ++i)
            argv.push_back(planted(row.argv[i]));
        // The row's variables first: the first of a name is the one the program reads.
        std::vector<std::string> env;
        for (const std::string& e : row.env)
            env.push_back(planted(e));
        env.insert(env.end(), sim.begin(), sim.end());
        if (argv[1] == "xpbin") {
            // A profile to list: a download by date writes one.
            test::ChildProcess first({TAVRIN_BINARY, "COM1", "first.mfd", "1", "241225", "241225"},
                                     dir.path(), sim);
            ASSERT_TRUE(first.finish(20000));
            ASSERT_EQ(first.code, 0) << first.err;
        }
        test::ChildProcess run(argv, dir.path(), env);
        ASSERT_TRUE(run.finish(20000)) << "the run hung";
        if (row.code >= 0) {
            EXPECT_EQ(run.code, row.code) << run.out << run.err;
        } else {
            EXPECT_NE(run.code, 0) << run.out << run.err;
        }
        EXPECT_NE((run.out + run.err).find(row.said), std::string::npos) << run.out << run.err;
        victim.expectUntouched(outside);
        struct stat st;
        EXPECT_NE(stat(outside.file("victim.mf").c_str(), &st), 0);
    }
}

}  // namespace
