// The file services on a POSIX host (files.h).

#include "platform/host/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "platform/host/common/file_steps.h"
#include "platform/host/file_faults.h"

namespace pc {

namespace {

// Links followed before giving up, as many as the system itself follows.
const int kMaxLinks = 40;

std::string errnoText(int error) {
    return std::strerror(error);
}

// The directory part of path ("." when it has none) and its last component.
void split(const std::string& path, std::string& dir, std::string& base) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// The components of path, empty ones and "." left out.
std::deque<std::string> componentsOf(const std::string& path) {
    std::deque<std::string> parts;
    std::string::size_type at = 0;
    while (at <= path.size()) {
        std::string::size_type slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

// A symbolic link that may be followed: the user's own, or root's (the system's own links, such
// as /lib or /var/run).
bool trustedLink(const struct stat& st) {
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// Follows the links in every component of path while each is the user's or root's: the path of
// the file the name leads to, with no link in any of its components (missing, when the name
// leads nowhere), with `st` its lstat and `exists` whether it is there. False, with why, for a
// link owned by someone else, a loop, or a name that cannot be looked at.
bool resolveOwnLinks(const std::string& path, std::string& resolved, struct stat& st, bool& exists,
                     std::string& why) {
    std::deque<std::string> rest = componentsOf(path);
    std::string done = !path.empty() && path[0] == '/' ? "/" : "";
    auto join = [](const std::string& a, const std::string& b) {
        return a.empty() ? b : a.back() == '/' ? a + b : a + "/" + b;
    };
    int hops = 0;
    while (!rest.empty()) {
        const std::string candidate = join(done, rest.front());
        rest.pop_front();
        if (::lstat(candidate.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                why = errnoText(errno);
                return false;
            }
            // Nothing there: the name leads nowhere (yet).
            exists = false;
            resolved = candidate;
            for (const std::string& part : rest)
                resolved = join(resolved, part);
            return true;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!trustedLink(st)) {
                why = "a symbolic link owned by another user";
                return false;
            }
            if (++hops > kMaxLinks) {
                why = "too many symbolic links";
                return false;
            }
            char szTarget[PATH_MAX];
            const ssize_t length = ::readlink(candidate.c_str(), szTarget, sizeof szTarget - 1);
            if (length < 0) {
                why = errnoText(errno);
                return false;
            }
            szTarget[length] = '\0';
            std::deque<std::string> target = componentsOf(szTarget);
            rest.insert(rest.begin(), target.begin(), target.end());
            if (szTarget[0] == '/')
                done = "/";
            continue;
        }
        if (!rest.empty() && !S_ISDIR(st.st_mode)) {
            why = errnoText(ENOTDIR);
            return false;
        }
        done = candidate;
    }
    resolved = done.empty() ? "." : done;
    if (::lstat(resolved.c_str(), &st) != 0) {
        why = errnoText(errno);
        return false;
    }
    exists = true;
    return true;
}

// Another user's file that has more links than its name: written or read through, it would be
// that user's choice of file.
bool foreignHardLink(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink > 1 && st.st_uid != ::geteuid();
}

bool writeDescriptor(int fd, const unsigned char* lpData, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, lpData, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        lpData += n;
        size -= std::size_t(n);
    }
    return true;
}

// The mode a new file gets from the user's umask (read once; the umask is not changed after).
mode_t newFileMode() {
    static mode_t mode = [] {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

// The output file's descriptor: read and write, never through a link at its name, never held up
// by a FIFO's missing reader (O_NONBLOCK is cleared once it is known to be a regular file).
const int kOutputFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int openDirectory(const std::string& dir) {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A descriptor open for writing, by the host's calls.
class DescriptorWrite : public hostfile::HostWrite {
  public:
    explicit DescriptorWrite(int fd) : m_fd(fd) {}
    bool writeAll(const unsigned char* lpData, std::size_t size) override {
        return writeDescriptor(m_fd, lpData, size);
    }
    bool flush() override { return ::fsync(m_fd) == 0; }
    bool close() override { return ::close(m_fd) == 0; }

  private:
    int m_fd;
};

// A replacement in the directory `dirFd`, which it closes at the end when it owns it.
class Replacement : public hostfile::HostReplace {
  public:
    Replacement(int dirFd, const std::string& base, bool ownsDir = true)
        : m_dirFd(dirFd), m_base(base), m_ownsDir(ownsDir) {}
    ~Replacement() override {
        if (m_ownsDir)
            ::close(m_dirFd);
    }

    std::string tempName() override {
        struct timespec ts;
        ::clock_gettime(CLOCK_REALTIME, &ts);
        const unsigned long long entropy = (unsigned long long)ts.tv_nsec ^
                                           ((unsigned long long)ts.tv_sec << 30) ^
                                           ((unsigned long long)::getpid() << 16);
        return hostfile::uniqueName(m_base, entropy,
                                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    }
    // O_EXCL never opens what is there, a link included.
    bool create(const std::string& temp, bool& taken) override {
        m_fd = ::openat(m_dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        taken = m_fd < 0 && errno == EEXIST;
        return m_fd >= 0;
    }
    bool writeAll(const unsigned char* lpData, std::size_t size) override {
        return writeDescriptor(m_fd, lpData, size);
    }
    bool flush() override { return ::fsync(m_fd) == 0; }
    // The file is complete and durable: it gets the mode any new file of the user gets.
    bool finish() override { return ::fchmod(m_fd, newFileMode()) == 0; }
    bool close() override { return ::close(m_fd) == 0; }
    bool move(const std::string& temp) override {
        return ::renameat(m_dirFd, temp.c_str(), m_dirFd, m_base.c_str()) == 0;
    }
    void discard(const std::string& temp) override { ::unlinkat(m_dirFd, temp.c_str(), 0); }
    // The rename itself is durable only once the directory is.
    bool flushMove() override { return ::fsync(m_dirFd) == 0; }

  private:
    int m_dirFd;
    int m_fd = -1;
    std::string m_base;
    bool m_ownsDir;
};

}  // namespace

bool resolveName(const char* szName, std::string& resolved, std::string& why) {
    struct stat st;
    bool exists = false;
    return resolveOwnLinks(szName, resolved, st, exists, why);
}

bool replaceFile(const char* szName, const void* lpData, std::size_t size) {
    std::string dir, base, resolvedDir, why;
    split(szName, dir, base);
    if (base.empty())
        return false;
    // The name itself is replaced, a link there too; the directory is reached by trusted links only.
    struct stat st;
    bool exists = false;
    if (!resolveOwnLinks(dir, resolvedDir, st, exists, why) || !exists)
        return false;
    const int dirFd = openDirectory(resolvedDir);
    if (dirFd < 0)
        return false;
    Replacement replacement(dirFd, base);
    return hostfile::replace(replacement, lpData, size);
}

bool overwriteFile(const char* szName, const void* lpData, std::size_t size) {
    if (fileFails())
        return false;
    const int fd = ::open(szName, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    DescriptorWrite file(fd);
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !foreignHardLink(st) && !fileFails() &&
              ::ftruncate(fd, 0) == 0;
    ok = ok && hostfile::seamWrite(file, lpData, size) && hostfile::seamFlush(file);
    return hostfile::seamClose(file) && ok;
}

bool removeFile(const char* szName) {
    if (fileFails())
        return false;
    if (::unlink(szName) == 0)
        return true;
    // Nothing there (a read-only file system refuses the unlink before it looks), or what holds
    // no file's content (a directory): no file to be read.
    struct stat st;
    if (::lstat(szName, &st) != 0)
        return errno == ENOENT;
    return S_ISDIR(st.st_mode);
}

ReadOutcome InputFile::open(const char* szName, std::string& why) {
    close();
    std::string resolved;
    struct stat st;
    bool exists = false;
    if (!resolveOwnLinks(szName, resolved, st, exists, why))
        return ReadOutcome::Refused;
    if (!exists) {
        why = "no such file";
        return ReadOutcome::Absent;
    }
    if (!S_ISREG(st.st_mode)) {
        why = kindOf(st.st_mode);
        return ReadOutcome::Refused;
    }
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        why = error == ELOOP ? "a symbolic link owned by another user" : errnoText(error);
        return error == ENOENT  ? ReadOutcome::Absent
               : error == ELOOP ? ReadOutcome::Refused
                                : ReadOutcome::Failed;
    }
    // What was opened may not be what was looked at: it is checked again on the descriptor.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = kindOf(st.st_mode);
        ::close(fd);
        return ReadOutcome::Refused;
    }
    if (foreignHardLink(st)) {
        why = "a hard link to another user's file";
        ::close(fd);
        return ReadOutcome::Refused;
    }
    m_file.value = fd;
    return ReadOutcome::Read;
}

long InputFile::readSome(void* lpBytes, std::size_t room, std::string& why) {
    for (;;) {
        const ssize_t n = ::read(m_file.value, lpBytes, room);
        if (n >= 0)
            return long(n);
        if (errno != EINTR) {
            why = errnoText(errno);
            return -1;
        }
    }
}

void InputFile::close() {
    if (m_file.value >= 0)
        ::close(m_file.value);
    m_file.value = -1;
}

OutputFile::~OutputFile() {
    close();
}

bool OutputFile::look(const char* szName, std::string& why) {
    close();
    std::string resolved;
    struct stat st;
    bool exists = false;
    if (!resolveOwnLinks(szName, resolved, st, exists, why))
        return false;
    if (exists && !S_ISREG(st.st_mode)) {
        why = kindOf(st.st_mode);
        return false;
    }
    split(resolved, m_dir, m_base);
    if (m_base.empty()) {
        why = "no file name";
        return false;
    }
    m_folder.value = openDirectory(m_dir);
    if (m_folder.value < 0) {
        why = errnoText(errno);
        return false;
    }
    if (fileFails()) {
        why = "cannot be opened";
        close();
        return false;
    }
    // An existing file is opened as it is; a missing one is left to take().
    m_file.value = ::openat(m_folder.value, m_base.c_str(), kOutputFlags);
    if (m_file.value < 0 && errno != ENOENT) {
        why = errno == ELOOP ? "a symbolic link" : errnoText(errno);
        close();
        return false;
    }
    return m_file.value < 0 || checkOpened(why);
}

bool OutputFile::createNew(std::string& why) {
    // A missing file is created, never through a link. A file that appeared at the name since it
    // was looked at is someone else's doing: refused, and left alone.
    m_file.value = ::openat(m_folder.value, m_base.c_str(), kOutputFlags | O_CREAT | O_EXCL, 0666);
    m_bCreated = m_file.value >= 0;
    if (m_file.value < 0) {
        why = errno == EEXIST ? "a file appeared at the name since it was looked at" : errnoText(errno);
        close();
        return false;
    }
    return checkOpened(why);
}

bool OutputFile::checkOpened(std::string& why) {
    struct stat st;
    if (::fstat(m_file.value, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = kindOf(st.st_mode);
        close();
        return false;
    }
    if (foreignHardLink(st)) {
        why = "a hard link to another user's file";
        close();
        return false;
    }
    const int flags = ::fcntl(m_file.value, F_GETFL);
    if (flags < 0 || ::fcntl(m_file.value, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = errnoText(errno);
        close();
        return false;
    }
    return true;
}

bool OutputFile::testRoom(const void* lpPiece, std::size_t size, std::size_t total, bool& full) {
    full = false;
    if (m_folder.value < 0)
        return false;
    // In the output file's own directory, which stays this object's.
    Replacement beside(m_folder.value, m_base, false);
    return hostfile::testRoom(beside, lpPiece, size, total, full);
}

bool OutputFile::write(const void* lpData, std::size_t size) {
    DescriptorWrite file(m_file.value);
    return m_file.value >= 0 && hostfile::seamWrite(file, lpData, size);
}

bool OutputFile::truncate() {
    if (m_file.value < 0 || fileFails())
        return false;
    return ::ftruncate(m_file.value, 0) == 0 && ::lseek(m_file.value, 0, SEEK_SET) == 0;
}

void OutputFile::startWriteback() {
#ifdef __linux__
    // The system would otherwise keep the pages dirty for up to 30 s and write them all at
    // fsync, at the very moment many runs downloading at once end together.
    if (m_file.value >= 0)
        ::sync_file_range(m_file.value, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool OutputFile::sync() {
    DescriptorWrite file(m_file.value);
    if (m_file.value < 0 || !hostfile::seamFlush(file))
        return false;
    // A created file's name is in its directory only once the directory is durable too.
    if (m_bCreated && !m_bNameSynced) {
        DescriptorWrite dir(m_folder.value);
        m_bNameSynced = hostfile::seamFlush(dir);
        return m_bNameSynced;
    }
    return true;
}

void OutputFile::remove() {
    struct stat mine, named;
    if (m_file.value < 0 || ::fstat(m_file.value, &mine) != 0)
        return;
    if (::fstatat(m_folder.value, m_base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(mine, named))
        ::unlinkat(m_folder.value, m_base.c_str(), 0);
}

void OutputFile::close() {
    if (m_file.value >= 0)
        ::close(m_file.value);
    if (m_folder.value >= 0)
        ::close(m_folder.value);
    m_file.value = -1;
    m_folder.value = -1;
    m_bCreated = false;
    m_bNameSynced = false;
}

bool namesFileHere(const char* szName, const char* const* lpNames, std::size_t count) {
    // An existing file: the same file as an existing one of the names, whatever it is called.
    struct stat named;
    const bool bExists = ::stat(szName, &named) == 0;
    for (std::size_t i = 0; i < count; ++i) {
        struct stat work;
        if (bExists && ::stat(lpNames[i], &work) == 0 && sameFile(named, work))
            return true;
    }
    // Otherwise by name: one of the names, in the current directory, after every link.
    std::string path = szName;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat st;
        char szTarget[PATH_MAX];
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        const ssize_t length = ::readlink(path.c_str(), szTarget, sizeof szTarget - 1);
        if (length < 0)
            break;
        szTarget[length] = '\0';
        std::string dir, base;
        split(path, dir, base);
        path = szTarget[0] == '/' ? std::string(szTarget) : dir + "/" + szTarget;
    }
    std::string dir, base;
    split(path, dir, base);
    bool bWorkName = false;
    for (std::size_t i = 0; i < count; ++i)
        bWorkName = bWorkName || ::strcasecmp(base.c_str(), lpNames[i]) == 0;
    struct stat where, here;
    return bWorkName && ::stat(dir.c_str(), &where) == 0 && ::stat(".", &here) == 0 && sameFile(where, here);
}

bool sameFile(const char* szA, const char* szB) {
    struct stat a, b;
    return ::stat(szA, &a) == 0 && ::stat(szB, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool namesSameFile(const char* szA, const char* szB) {
    if (sameFile(szA, szB))
        return true;
    std::string resolved, why, dir, base;
    struct stat st;
    bool exists = false;
    if (!resolveOwnLinks(szB, resolved, st, exists, why))
        return false;
    split(resolved, dir, base);
    // szB's name in szB's directory: szA names it when it leads to that directory and name.
    std::string resolvedA, dirA, baseA;
    if (!resolveOwnLinks(szA, resolvedA, st, exists, why))
        return false;
    split(resolvedA, dirA, baseA);
    struct stat whereA, whereB;
    return ::strcasecmp(base.c_str(), baseA.c_str()) == 0 && ::stat(dir.c_str(), &whereB) == 0 &&
           ::stat(dirA.c_str(), &whereA) == 0 && sameFile(whereA, whereB);
}

}  // namespace pc
