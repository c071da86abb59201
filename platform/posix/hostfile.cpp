// The file services on a POSIX host (hostfile.h).
#include "platform/hostfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/dosfile.h"
#include "platform/hostfile_steps.h"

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

// Follows the links at path's last component while each is owned by the user: the path of the
// file the name leads to (missing, when the last link leads nowhere), with `st` its lstat and
// `exists` whether it is there. False, with why, for a link owned by someone else, a loop, or a
// name that cannot be looked at.
bool resolveOwnLinks(std::string path, std::string& resolved, struct stat& st, bool& exists,
                     std::string& why) {
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                why = errnoText(errno);
                return false;
            }
            exists = false;
            resolved = path;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            resolved = path;
            return true;
        }
        if (st.st_uid != ::geteuid()) {
            why = "a symbolic link owned by another user";
            return false;
        }
        char szTarget[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), szTarget, sizeof szTarget - 1);
        if (length < 0) {
            why = errnoText(errno);
            return false;
        }
        szTarget[length] = '\0';
        std::string dir, base;
        split(path, dir, base);
        path = szTarget[0] == '/' ? std::string(szTarget) : dir + "/" + szTarget;
    }
    why = "too many symbolic links";
    return false;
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

// A replacement in the directory `dirFd`, which it closes at the end.
class Replacement : public hostfile::HostReplace {
  public:
    Replacement(int dirFd, const std::string& base) : m_dirFd(dirFd), m_base(base) {}
    ~Replacement() override { ::close(m_dirFd); }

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
};

}  // namespace

bool replaceFile(const char* szName, const void* lpData, std::size_t size) {
    std::string dir, base;
    split(szName, dir, base);
    if (base.empty())
        return false;
    const int dirFd = openDirectory(dir);
    if (dirFd < 0)
        return false;
    Replacement replacement(dirFd, base);
    return hostfile::replace(replacement, lpData, size);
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
    m_fd = fd;
    return ReadOutcome::Read;
}

long InputFile::readSome(void* lpBytes, std::size_t room, std::string& why) {
    for (;;) {
        const ssize_t n = ::read(m_fd, lpBytes, room);
        if (n >= 0)
            return long(n);
        if (errno != EINTR) {
            why = errnoText(errno);
            return -1;
        }
    }
}

void InputFile::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

OutputFile::~OutputFile() {
    close();
}

bool OutputFile::open(const char* szName, std::string& why) {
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
    std::string dir;
    split(resolved, dir, m_base);
    if (m_base.empty()) {
        why = "no file name";
        return false;
    }
    m_dirFd = openDirectory(dir);
    if (m_dirFd < 0) {
        why = errnoText(errno);
        return false;
    }
    if (fileFails()) {
        why = "cannot be opened";
        close();
        return false;
    }
    // An existing file is opened as it is; a missing one is created, never through a link. When
    // the name changes between the two tries, they are made again.
    const int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 4 && m_fd < 0; ++attempt) {
        m_fd = ::openat(m_dirFd, m_base.c_str(), kFlags);
        if (m_fd >= 0 || errno != ENOENT)
            break;
        m_fd = ::openat(m_dirFd, m_base.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
        m_bCreated = m_fd >= 0;
        if (m_fd < 0 && errno != EEXIST)
            break;
    }
    if (m_fd < 0) {
        why = errno == ELOOP ? "a symbolic link" : errnoText(errno);
        close();
        return false;
    }
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = kindOf(st.st_mode);
        close();
        return false;
    }
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = errnoText(errno);
        close();
        return false;
    }
    return true;
}

bool OutputFile::write(const void* lpData, std::size_t size) {
    DescriptorWrite file(m_fd);
    return m_fd >= 0 && hostfile::seamWrite(file, lpData, size);
}

bool OutputFile::truncate() {
    if (m_fd < 0 || fileFails())
        return false;
    return ::ftruncate(m_fd, 0) == 0 && ::lseek(m_fd, 0, SEEK_SET) == 0;
}

void OutputFile::startWriteback() {
#ifdef __linux__
    // The system would otherwise keep the pages dirty for up to 30 s and write them all at
    // fsync, at the very moment many runs downloading at once end together.
    if (m_fd >= 0)
        ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool OutputFile::sync() {
    DescriptorWrite file(m_fd);
    return m_fd >= 0 && hostfile::seamFlush(file);
}

void OutputFile::remove() {
    struct stat mine, named;
    if (m_fd < 0 || ::fstat(m_fd, &mine) != 0)
        return;
    if (::fstatat(m_dirFd, m_base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(mine, named))
        ::unlinkat(m_dirFd, m_base.c_str(), 0);
}

void OutputFile::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_dirFd >= 0)
        ::close(m_dirFd);
    m_fd = -1;
    m_dirFd = -1;
    m_bCreated = false;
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

}  // namespace pc
