// One look for holders shared by many runs (shared_look.h).
#include "platform/posix/shared_look.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pc {
namespace hostline {

namespace {

// How often a waiting run looks for its answer, or for the flock to be free, when nothing wakes it
// (no wake FIFO to be had), and the longest it waits for a wake before it looks again (a stop
// request, a wake missed).
constexpr std::chrono::milliseconds kWaitStep{2};
constexpr int kWakeWaitMs = 20;
// The most an answer may hold: far more than the names of every holder a port can have.
constexpr std::size_t kMostAnswer = 65536;
// The first line of every answer; a file without it is not an answer.
const char kAnswerHead[] = "holders\n";

// The directory is this user's alone: a directory, not a link, that no other user may write in or
// look into.
bool ownDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The process's pid namespace (its inode): a pid means the same process only within one, so runs
// of other namespaces are neither served nor cleaned up after.
unsigned long long pidNamespace() {
    struct stat st;
    return ::stat("/proc/self/ns/pid", &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

bool alive(long pid) {
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// A file of this user's alone: regular, not a link, that no other user may write.
bool ownFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// What the name of a file in the directory says: its kind (r: a request, a: the answer to one, t:
// an answer being written) and its token "PID.NS.DEVICE.N": the pid and pid namespace of the run
// that made it, the device of a request, and a number of the run's own.
struct Name {
    char kind = 0;
    std::string token;
    long pid = 0;
    unsigned long long ns = 0;
    unsigned long long device = 0;
};
bool parseName(const char* text, Name& name) {
    if (!text[0] || text[1] != '.')
        return false;
    name.kind = text[0];
    name.token = text + 2;
    char* end = nullptr;
    name.pid = std::strtol(text + 2, &end, 10);
    if (name.pid <= 0 || *end != '.')
        return false;
    name.ns = std::strtoull(end + 1, &end, 10);
    if (*end != '.')
        return false;
    name.device = std::strtoull(end + 1, &end, 10);
    return *end == '.';
}

std::string makeToken(pid_t self, unsigned long long ns, unsigned long long device) {
    static std::atomic<unsigned long> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::to_string(self) + "." + std::to_string(ns) + "." + std::to_string(device) + "." +
           std::to_string(counter++) + "-" + std::to_string(now);
}

// The content of `name` in the directory when it is a file of this user's alone (ownFile), opened
// without following a link: Absent when there is no such name, Untrusted when it is not such a
// file or is too long.
enum class Read { Found, Absent, Untrusted };
Read readOwn(int dirFd, const std::string& name, std::string& text) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Read::Absent : Read::Untrusted;
    struct stat st;
    Read outcome = Read::Untrusted;
    if (::fstat(fd, &st) == 0 && ownFile(st) && std::size_t(st.st_size) <= kMostAnswer) {
        text.assign(std::size_t(st.st_size), '\0');
        outcome = ::read(fd, &text[0], text.size()) == ssize_t(text.size()) ? Read::Found : Read::Untrusted;
    }
    ::close(fd);
    return outcome;
}

// The answer for `token`: Found with the holders, Absent while there is none yet, Untrusted when
// the file there is not an answer of this user's. A pass writes one answer for all the requests
// it served, a line "TOKEN NAME" for each holder it found, and links it under each one's name.
Read readAnswer(int dirFd, const std::string& token, std::vector<std::string>& holders) {
    std::string text;
    const Read outcome = readOwn(dirFd, "a." + token, text);
    if (outcome != Read::Found)
        return outcome;
    if (text.compare(0, sizeof kAnswerHead - 1, kAnswerHead) != 0)
        return Read::Untrusted;
    holders.clear();
    const std::string mine = token + " ";
    for (std::size_t at = sizeof kAnswerHead - 1; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return Read::Untrusted;  // an answer ends every line with a new line
        if (text.compare(at, mine.size(), mine) == 0)
            holders.push_back(text.substr(at + mine.size(), end - at - mine.size()));
        at = end + 1;
    }
    return Read::Found;
}

// The directory's wake, a FIFO of this user's alone that nobody writes to: a looker holds it open
// for writing through its pass, so a run that waits in poll() on its reading side is woken
// (POLLHUP) as the pass ends, or as the looker dies; -1 when it cannot be had. A reader that
// opened it between passes is woken by the end of the next one.
int openWake(int dirFd, int flags) {
    if (::mkfifoat(dirFd, "wake", 0600) != 0 && errno != EEXIST)
        return -1;
    const int fd = ::openat(dirFd, "wake", flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid() ||
                    (st.st_mode & 022) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Serves every request waiting in the directory with one pass (the caller, `looker`, holds the
// flock), and removes the files of runs that have ended.
void serve(int dirFd, const Name& looker, const HoldersPass& pass, const std::atomic<bool>& stop) {
    std::vector<Name> names;
    std::vector<std::string> answered;
    DIR* dir = ::fdopendir(::dup(dirFd));
    if (!dir)
        return;
    while (const dirent* e = ::readdir(dir)) {
        Name name;
        if (!parseName(e->d_name, name) || name.ns != looker.ns)
            continue;  // the flock, or another pid namespace's file
        if (!alive(name.pid))
            ::unlinkat(dirFd, e->d_name, 0);  // left by a run that has ended
        else if (name.kind == 'a')
            answered.push_back(name.token);
        else if (name.kind == 'r')
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(answered.begin(), answered.end());
    std::vector<Name> requests;
    std::vector<PortLook> looks;
    for (const Name& name : names) {
        struct stat st;
        if (std::binary_search(answered.begin(), answered.end(), name.token) ||
            ::fstatat(dirFd, ("r." + name.token).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !ownFile(st))
            continue;  // served already and not yet taken, or not to be trusted
        requests.push_back(name);
        looks.push_back({dev_t(name.device), pid_t(name.pid)});
    }
    if (looks.empty() || stop)
        return;
    const std::vector<std::vector<std::string>> found = pass(looks, stop);
    if (stop || found.size() != looks.size())
        return;  // the requests stay for the next pass
    std::string text = kAnswerHead;
    for (std::size_t i = 0; i < looks.size(); ++i)
        for (const std::string& holder : found[i])
            text += requests[i].token + " " + holder + "\n";
    // Written whole under a name of its own first, then linked under each request's answer name.
    const std::string part = "t." + looker.token;
    const int fd = ::openat(dirFd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    for (std::size_t i = 0; written && i < requests.size(); ++i)
        ::linkat(dirFd, part.c_str(), dirFd, ("a." + requests[i].token).c_str(), 0);
    ::unlinkat(dirFd, part.c_str(), 0);
}

// The shared look in the open directory; false, with nothing to act on, when the run must make
// its own pass.
bool lookTogether(int dirFd, const PortLook& look, const HoldersPass& pass, const std::atomic<bool>& stop,
                  std::vector<std::string>& holders) {
    const int lockFd =
        ::openat(dirFd, "pass.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return false;
    struct stat st;
    Name self;
    const std::string request = "r." + makeToken(look.self, pidNamespace(), (unsigned long long)look.device);
    bool answered = false;
    int fd = -1;
    if (::fstat(lockFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        parseName(request.c_str(), self) &&
        (fd = ::openat(dirFd, request.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) >=
            0) {
        ::close(fd);
        int wake = -1;
        for (;;) {
            // Opened before the answer is looked for: a pass that ends after this look wakes it.
            if (wake < 0)
                wake = openWake(dirFd, O_RDONLY);
            Read outcome = readAnswer(dirFd, self.token, holders);
            if (outcome == Read::Absent && ::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
                const int waking = openWake(dirFd, O_RDWR);
                outcome = readAnswer(dirFd, self.token, holders);
                if (outcome == Read::Absent) {
                    serve(dirFd, self, pass, stop);
                    outcome = readAnswer(dirFd, self.token, holders);
                }
                ::flock(lockFd, LOCK_UN);  // free before the waiting runs are woken
                if (waking >= 0)
                    ::close(waking);
                if (outcome == Read::Absent)
                    outcome = Read::Untrusted;  // served, or stopped, without an answer for this run
            }
            answered = outcome == Read::Found;
            if (outcome != Read::Absent || stop)
                break;
            if (wake < 0) {
                std::this_thread::sleep_for(kWaitStep);
                continue;
            }
            pollfd woken{wake, POLLIN, 0};
            if (::poll(&woken, 1, kWakeWaitMs) > 0 && (woken.revents & (POLLHUP | POLLERR))) {
                ::close(wake);  // a pass ended; the next one is waited for on a fresh opening
                wake = -1;
            }
        }
        if (wake >= 0)
            ::close(wake);
        ::unlinkat(dirFd, request.c_str(), 0);
        ::unlinkat(dirFd, ("a." + self.token).c_str(), 0);
    }
    ::close(lockFd);
    return answered || stop;
}

}  // namespace

std::string sharedLookDirectory() {
    for (const char* base : {"/run/lock", "/var/lock"}) {
        const std::string dir = std::string(base) + "/tavrin-looks-" + std::to_string(::geteuid());
        struct stat st;
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            continue;
        if (::lstat(dir.c_str(), &st) == 0 && ownDirectory(st))
            return dir;
    }
    return "";
}

std::vector<std::string> sharedLook(const std::string& dir, const PortLook& look, const HoldersPass& pass,
                                    const std::atomic<bool>& stop) {
    std::vector<std::string> holders;
    const int dirFd = dir.empty() ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    const bool together = dirFd >= 0 && ::fstat(dirFd, &st) == 0 && ownDirectory(st) &&
                          lookTogether(dirFd, look, pass, stop, holders);
    if (dirFd >= 0)
        ::close(dirFd);
    if (together)
        return holders;
    std::vector<std::vector<std::string>> alone = pass({look}, stop);
    return alone.empty() ? std::vector<std::string>() : alone[0];
}

std::vector<std::string> sharedLockFreeHoldersOf(dev_t device, pid_t self, const std::atomic<bool>& stop) {
    static const std::string dir = sharedLookDirectory();
    return sharedLook(
        dir, {device, self},
        [](const std::vector<PortLook>& looks, const std::atomic<bool>& halt) {
            return lockFreeHoldersOfEach(looks, HostPlaces(), &halt);
        },
        stop);
}

}  // namespace hostline
}  // namespace pc
