// One look for holders shared by many runs (shared_look.h).
#include "platform/posix/shared_look.h"

#include <dirent.h>
#include <fcntl.h>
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

// How often a waiting run looks for its answer, or for the flock to be free.
constexpr std::chrono::milliseconds kWaitStep{2};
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

// The token of one request: its run's pid, pid namespace and a number of its own, as "PID.NS.N".
std::string makeToken(pid_t self, unsigned long long ns) {
    static std::atomic<unsigned long> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::to_string(self) + "." + std::to_string(ns) + "." + std::to_string(counter++) + "-" +
           std::to_string(now);
}

// The pid and pid namespace of a token; false when it is not one.
bool parseToken(const std::string& token, long& pid, unsigned long long& ns) {
    char* end = nullptr;
    pid = std::strtol(token.c_str(), &end, 10);
    if (pid <= 0 || *end != '.')
        return false;
    ns = std::strtoull(end + 1, &end, 10);
    return *end == '.';
}

// The content of `name` in the directory when it is a regular file of this user's that no other
// may write, opened without following a link: Absent when there is no such name, Untrusted when it
// is not such a file or is too long.
enum class Read { Found, Absent, Untrusted };
Read readOwn(int dirFd, const std::string& name, std::string& text) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Read::Absent : Read::Untrusted;
    struct stat st;
    Read outcome = Read::Untrusted;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
        std::size_t(st.st_size) <= kMostAnswer) {
        text.assign(std::size_t(st.st_size), '\0');
        outcome = ::read(fd, &text[0], text.size()) == ssize_t(text.size()) ? Read::Found : Read::Untrusted;
    }
    ::close(fd);
    return outcome;
}

// Writes `text` as `name` whole or not at all: to a file of its own first, then renamed.
bool writeWhole(int dirFd, const std::string& name, const std::string& text) {
    const std::string part = "t." + name.substr(2) + "." + name.substr(0, 1);
    const int fd = ::openat(dirFd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (written && ::renameat(dirFd, part.c_str(), dirFd, name.c_str()) == 0)
        return true;
    ::unlinkat(dirFd, part.c_str(), 0);
    return false;
}

// The answer for `token`: Found with the holders, Absent while there is none yet, Untrusted when
// the file there is not an answer of this user's.
Read readAnswer(int dirFd, const std::string& token, std::vector<std::string>& holders) {
    std::string text;
    const Read outcome = readOwn(dirFd, "a." + token, text);
    if (outcome != Read::Found)
        return outcome;
    if (text.compare(0, sizeof kAnswerHead - 1, kAnswerHead) != 0)
        return Read::Untrusted;
    holders.clear();
    for (std::size_t at = sizeof kAnswerHead - 1; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return Read::Untrusted;  // an answer ends every name with a new line
        holders.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return Read::Found;
}

// Serves every request waiting in the directory with one pass (the caller holds the flock), and
// removes the files of runs that have ended.
void serve(int dirFd, unsigned long long ns, const HoldersPass& pass, const std::atomic<bool>& stop) {
    std::vector<std::string> tokens;
    std::vector<PortLook> looks;
    DIR* dir = ::fdopendir(::dup(dirFd));
    if (!dir)
        return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        long pid = 0;
        unsigned long long from = 0;
        if (name.size() < 3 || name[1] != '.' || !parseToken(name.substr(2), pid, from) || from != ns)
            continue;  // the flock, or another pid namespace's file
        if (!alive(pid)) {
            ::unlinkat(dirFd, name.c_str(), 0);  // left by a run that has ended
            continue;
        }
        std::string text;
        unsigned long long device = 0;
        long self = 0;
        if (name[0] != 'r' || readOwn(dirFd, name, text) != Read::Found ||
            std::sscanf(text.c_str(), "%llu %ld", &device, &self) != 2 || self != pid)
            continue;
        tokens.push_back(name.substr(2));
        looks.push_back({dev_t(device), pid_t(self)});
    }
    ::closedir(dir);
    if (looks.empty() || stop)
        return;
    const std::vector<std::vector<std::string>> found = pass(looks, stop);
    if (stop || found.size() != looks.size())
        return;  // the requests stay for the next pass
    for (std::size_t i = 0; i < looks.size(); ++i) {
        std::string text = kAnswerHead;
        for (const std::string& holder : found[i])
            text += holder + "\n";
        if (writeWhole(dirFd, "a." + tokens[i], text))
            ::unlinkat(dirFd, ("r." + tokens[i]).c_str(), 0);
    }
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
    const unsigned long long ns = pidNamespace();
    const std::string token = makeToken(look.self, ns);
    char request[64];
    std::snprintf(request, sizeof request, "%llu %ld\n", (unsigned long long)look.device, long(look.self));
    bool answered = false;
    if (::fstat(lockFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        writeWhole(dirFd, "r." + token, request)) {
        for (;;) {
            Read outcome = readAnswer(dirFd, token, holders);
            if (outcome == Read::Absent && ::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
                outcome = readAnswer(dirFd, token, holders);
                if (outcome == Read::Absent) {
                    serve(dirFd, ns, pass, stop);
                    outcome = readAnswer(dirFd, token, holders);
                }
                ::flock(lockFd, LOCK_UN);
                if (outcome == Read::Absent)
                    outcome = Read::Untrusted;  // served, or stopped, without an answer for this run
            }
            answered = outcome == Read::Found;
            if (outcome != Read::Absent || stop)
                break;
            std::this_thread::sleep_for(kWaitStep);
        }
        ::unlinkat(dirFd, ("r." + token).c_str(), 0);
        ::unlinkat(dirFd, ("a." + token).c_str(), 0);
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
