// The look for holders shared by the runs that wait at the same moment, with a stand-in pass that
// records what it was asked and answers each device with a name of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/shared_look.h"
#include "support/temp_dir.h"

namespace {

using pc::hostline::PortLook;
using pc::hostline::sharedLook;

// What the pass answers for `device`: the odd devices have a holder, the even ones none.
std::vector<std::string> HoldersFor(dev_t device) {
    if (device % 2 == 0)
        return {};
    return {"cat (pid " + std::to_string(device) + ")"};
}

// A pass that records each batch of devices it is asked for; the first `holdFirst` passes wait
// until released.
struct FakePass {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<dev_t>> batches;
    int held = 0;
    int running = 0;

    pc::hostline::HoldersPass pass() {
        return [this](const std::vector<PortLook>& looks, const std::atomic<bool>& stop) {
            std::unique_lock<std::mutex> lock(mutex);
            std::vector<dev_t> devices;
            for (const PortLook& look : looks)
                devices.push_back(look.device);
            std::sort(devices.begin(), devices.end());
            batches.push_back(devices);
            ++running;
            changed.notify_all();
            while (held > 0 && batches.size() == 1 && !stop)
                changed.wait_for(lock, std::chrono::milliseconds(1));
            --running;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a pass takes a while
            std::vector<std::vector<std::string>> found;
            for (const PortLook& look : looks)
                found.push_back(HoldersFor(look.device));
            return found;
        };
    }
    void waitForPasses(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        while (batches.size() < n)
            changed.wait(lock);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        held = 0;
        changed.notify_all();
    }
};

// The names in `dir` but the flock's and the wake's.
std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename() != "pass.lock" && entry.path().filename() != "wake")
            names.push_back(entry.path().filename().string());
    return names;
}

std::size_t Requests(const std::string& dir) {
    const std::vector<std::string> names = Files(dir);
    return std::size_t(std::count_if(names.begin(), names.end(),
                                     [](const std::string& name) { return name.rfind("r.", 0) == 0; }));
}

// This process's pid namespace, as the names of the files in the directory give it.
std::string Namespace() {
    struct stat st;
    return std::to_string(stat("/proc/self/ns/pid", &st) == 0 ? st.st_ino : 0);
}

// A process that has ended (and been reaped): its pid names no process for now.
pid_t EndedPid() {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(SharedLook, RunsWaitingTogetherShareAFewPassesAndEachGetsItsOwnAnswer) {
    test::TempDir dir;
    FakePass fake;
    constexpr int kRuns = 64;
    std::vector<std::vector<std::string>> got(kRuns);
    std::vector<std::thread> runs;
    const std::atomic<bool> stop{false};
    for (int i = 0; i < kRuns; ++i)
        runs.emplace_back([&, i] {
            got[i] = sharedLook(dir.path(), {dev_t(i + 1), getpid()}, fake.pass(), stop);
        });
    for (std::thread& run : runs)
        run.join();
    for (int i = 0; i < kRuns; ++i)
        EXPECT_EQ(got[i], HoldersFor(dev_t(i + 1))) << "run " << i;
    // Every device was looked for exactly once, in a handful of passes.
    std::vector<dev_t> served;
    for (const auto& batch : fake.batches)
        served.insert(served.end(), batch.begin(), batch.end());
    std::sort(served.begin(), served.end());
    std::vector<dev_t> all;
    for (int i = 0; i < kRuns; ++i)
        all.push_back(dev_t(i + 1));
    EXPECT_EQ(served, all);
    EXPECT_LE(fake.batches.size(), 8u);
    EXPECT_TRUE(Files(dir.path()).empty());  // nothing is left behind

    // A run alone makes one pass, for its own port only.
    fake.batches.clear();
    EXPECT_EQ(sharedLook(dir.path(), {7, getpid()}, fake.pass(), stop), HoldersFor(7));
    EXPECT_EQ(fake.batches, (std::vector<std::vector<dev_t>>{{7}}));
}

// A run whose port was opened while a pass was under way does not take that pass's answer: its
// request waits for the next pass, which begins after it.
TEST(SharedLook, ARunThatOpensDuringAPassIsServedByTheNextOne) {
    test::TempDir dir;
    FakePass fake;
    fake.held = 1;
    const std::atomic<bool> stop{false};
    std::vector<std::string> first, second;
    std::thread a([&] { first = sharedLook(dir.path(), {1, getpid()}, fake.pass(), stop); });
    fake.waitForPasses(1);
    std::thread b([&] { second = sharedLook(dir.path(), {2, getpid()}, fake.pass(), stop); });
    while (Requests(dir.path()) < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fake.release();
    a.join();
    b.join();
    EXPECT_EQ(first, HoldersFor(1));
    EXPECT_EQ(second, HoldersFor(2));
    EXPECT_EQ(fake.batches, (std::vector<std::vector<dev_t>>{{1}, {2}}));
}

// A looker that dies holding the flock leaves the run waiting to make the pass itself, and files
// left by runs that have ended are removed by the next looker. A run asked to stop while it waits
// returns at once and takes its request with it.
TEST(SharedLook, ACrashedLookerOrStaleFilesHoldNoRunUpAndAStopEndsTheWait) {
    test::TempDir dir;
    FakePass fake;
    const std::atomic<bool> stop{false};
    const std::string ended = std::to_string(EndedPid()) + "." + Namespace() + ".9.1-1";
    dir.write("r." + ended, "");
    dir.write("a." + ended, "holders\n");
    dir.write("t." + ended, "holders\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t looker = fork();
    if (looker == 0) {
        const int fd = open(dir.file("pass.lock").c_str(), O_RDWR | O_CREAT, 0600);
        flock(fd, LOCK_EX);
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    std::atomic<bool> stopNow{false};
    std::atomic<bool> returned{false};
    std::thread stopped([&] {
        sharedLook(dir.path(), {4, getpid()}, fake.pass(), stopNow);
        returned = true;
    });
    while (Requests(dir.path()) < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopNow = true;
    stopped.join();
    EXPECT_EQ(Requests(dir.path()), 1u);  // the stale one only

    std::atomic<bool> done{false};
    std::vector<std::string> got;
    std::thread waiting([&] {
        got = sharedLook(dir.path(), {3, getpid()}, fake.pass(), stop);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);  // the looker still holds the flock
    kill(looker, SIGKILL);
    waitpid(looker, nullptr, 0);
    waiting.join();
    EXPECT_EQ(got, HoldersFor(3));
    EXPECT_EQ(fake.batches, (std::vector<std::vector<dev_t>>{{3}}));
    EXPECT_TRUE(Files(dir.path()).empty());
    close(ready[0]);
    close(ready[1]);
}

// A directory that is not this user's alone is not used: the run makes its own pass and writes
// nothing there. In a fit directory, a request that another user owns, that others may write, or
// that is a link is never served.
TEST(SharedLook, FilesAndDirectoriesOthersCanWriteAreNotTrusted) {
    test::TempDir base;
    const std::atomic<bool> stop{false};
    const std::string open = base.file("open"), link = base.file("link"), fit = base.file("fit");
    mkdir(open.c_str(), 0700);
    chmod(open.c_str(), 0770);
    mkdir(fit.c_str(), 0700);
    symlink(fit.c_str(), link.c_str());
    for (const std::string& dir : {std::string(), open, link, base.file("missing")}) {
        FakePass fake;
        EXPECT_EQ(sharedLook(dir, {5, getpid()}, fake.pass(), stop), HoldersFor(5)) << dir;
        EXPECT_EQ(fake.batches, (std::vector<std::vector<dev_t>>{{5}})) << dir;
    }
    EXPECT_TRUE(Files(open).empty());
    EXPECT_TRUE(Files(fit).empty());

    // Planted requests, each in the name of this live process, for devices 11, 13 and 15.
    test::TempDir dir;
    const std::string own = std::to_string(getpid()) + "." + Namespace() + ".";
    dir.write("r." + own + "11.1", "");
    chmod(dir.file("r." + own + "11.1").c_str(), 0666);
    dir.write("r." + own + "13.2", "");
    chmod(dir.file("r." + own + "13.2").c_str(), 0600);
    const bool otherUser = chown(dir.file("r." + own + "13.2").c_str(), 12345, 12345) == 0;
    dir.write("target", "");
    chmod(dir.file("target").c_str(), 0600);
    symlink(dir.file("target").c_str(), dir.file("r." + own + "15.3").c_str());
    FakePass fake;
    EXPECT_EQ(sharedLook(dir.path(), {5, getpid()}, fake.pass(), stop), HoldersFor(5));
    ASSERT_EQ(fake.batches.size(), 1u);
    if (otherUser)
        EXPECT_EQ(fake.batches[0], (std::vector<dev_t>{5}));
    else
        EXPECT_EQ(fake.batches[0], (std::vector<dev_t>{5, 13}));  // a user who cannot give files away
    // Left where they are, not acted on.
    EXPECT_TRUE(dir.exists("r." + own + "11.1"));
    EXPECT_FALSE(dir.exists("a." + own + "11.1"));
}

}  // namespace
