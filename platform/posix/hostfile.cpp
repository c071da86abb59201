// pc::replaceFile on POSIX hosts: a temporary file beside the target, written and synced, renamed
// over it, and the directory synced so the rename itself survives a power cut.
#include "platform/hostfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace pc {

namespace {

// The directory that holds szName ("." for a bare name).
std::string DirectoryOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return name.substr(0, slash);
}

bool WriteAll(int fd, const unsigned char* lpData, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, lpData, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        lpData += n;
        size -= std::size_t(n);
    }
    return true;
}

// Opens a new temporary file beside szName; -1 when none can be made.
int OpenTemporary(const std::string& name, std::string& temporary) {
    static unsigned long nCounter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%ld.%lu.tmp", long(::getpid()), ++nCounter);
        temporary = name + suffix;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST && errno != EINTR)
            return -1;
    }
    return -1;
}

bool SyncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool replaceFile(const char* szName, const void* lpData, std::size_t size) {
    if (!szName || !*szName)
        return false;
    const std::string name = szName;
    std::string temporary;
    const int fd = OpenTemporary(name, temporary);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, static_cast<const unsigned char*>(lpData), size) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), szName) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return SyncDirectory(DirectoryOf(name));
}

}  // namespace pc
