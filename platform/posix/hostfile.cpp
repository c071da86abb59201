// The file services on a POSIX host (hostfile.h).
#include "platform/hostfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/dosfile.h"

namespace pc {

namespace {

// Links followed before giving up, as many as the system itself follows.
const int kMaxLinks = 40;

void writeToStderr(const char* line) {
    std::fprintf(stderr, "%s\n", line);
}

FileNoticeSink g_sink = writeToStderr;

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

bool writeAll(int fd, const unsigned char* lpData, std::size_t size) {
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

// A write through the fault seam: a failing one writes the first half, as a full disk does.
bool seamWrite(int fd, const void* lpData, std::size_t size) {
    const unsigned char* lpBytes = static_cast<const unsigned char*>(lpData);
    if (fileFails()) {
        writeAll(fd, lpBytes, size / 2);
        return false;
    }
    return writeAll(fd, lpBytes, size);
}

bool seamSync(int fd) {
    if (fileFails())
        return false;
    return ::fsync(fd) == 0;
}

bool seamClose(int fd) {
    const bool fails = fileFails();
    const bool ok = ::close(fd) == 0;
    return ok && !fails;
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

// A name for a temporary file beside `base`: base, a dot and twelve letters that differ for
// every call.
std::string uniqueName(const std::string& base) {
    static unsigned long counter = 0;
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long x = (unsigned long long)ts.tv_nsec ^ ((unsigned long long)ts.tv_sec << 30) ^
                           ((unsigned long long)::getpid() << 16) ^ (++counter * 0x9E3779B97F4A7C15ULL);
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = base + ".";
    for (int i = 0; i < 12; ++i) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDULL;
        x ^= x >> 29;
        name += kLetters[x % 62];
    }
    return name;
}

int openDirectory(const std::string& dir) {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool replaceFile(const char* szName, const void* lpData, std::size_t size) {
    std::string dir, base;
    split(szName, dir, base);
    if (base.empty())
        return false;
    const int dirFd = openDirectory(dir);
    if (dirFd < 0)
        return false;
    // O_EXCL never opens what is there, a link included; another name is tried when one is taken.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = uniqueName(base);
        if (fileFails())
            break;
        fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        ::close(dirFd);
        return false;
    }
    bool ok = seamWrite(fd, lpData, size);
    ok = ok && seamSync(fd);
    // The file is complete and durable: it gets the mode any new file of the user gets.
    ok = ok && ::fchmod(fd, newFileMode()) == 0;
    ok = seamClose(fd) && ok;
    ok = ok && !fileFails() && ::renameat(dirFd, temp.c_str(), dirFd, base.c_str()) == 0;
    if (!ok) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        ::close(dirFd);
        return false;
    }
    // The rename itself is durable only once the directory is.
    ok = seamSync(dirFd);
    ::close(dirFd);
    return ok;
}

ReadOutcome readFile(const char* szName, std::size_t limit, std::string& data, std::string& why) {
    data.clear();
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
    data.resize(limit + 1);
    std::size_t got = 0;
    while (got < limit + 1) {
        const ssize_t n = ::read(fd, &data[got], limit + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = errnoText(errno);
            ::close(fd);
            data.clear();
            return ReadOutcome::Failed;
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    if (got > limit) {
        data.resize(limit);
        why = "larger than " + std::to_string(limit) + " bytes";
        return ReadOutcome::TooLarge;
    }
    data.resize(got);
    return ReadOutcome::Read;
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
    return m_fd >= 0 && seamWrite(m_fd, lpData, size);
}

bool OutputFile::truncate() {
    if (m_fd < 0 || fileFails())
        return false;
    return ::ftruncate(m_fd, 0) == 0 && ::lseek(m_fd, 0, SEEK_SET) == 0;
}

bool OutputFile::sync() {
    return m_fd >= 0 && seamSync(m_fd);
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

bool writeWholeFile(const char* szName, const void* lpData, std::size_t size, std::string& why) {
    OutputFile file;
    if (!file.open(szName, why))
        return false;
    bool ok = file.truncate() && file.write(lpData, size) && file.sync();
    if (!ok)
        why = "cannot be written";
    file.close();
    return ok;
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

void setFileNoticeSink(FileNoticeSink sink) {
    g_sink = sink ? sink : writeToStderr;
}

void fileNotice(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_sink(line);
}

}  // namespace pc
