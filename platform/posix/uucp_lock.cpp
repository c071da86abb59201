// The UUCP lock file of a host serial device (uucp_lock.h).
#include "platform/posix/uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/host/common/messages.h"
#include "platform/host/files.h"

namespace pc {
namespace hostline {

namespace {

// The process number in a UUCP lock file: its 11 bytes ("%10d\n") at most, read without
// blocking and never through a link. 0 for a lock that holds no number (stale); -1, with one
// line for the user, when the name is not a regular file (someone else's FIFO, directory or link),
// which is then left alone.
long readLockPid(const std::string& lock) {
    std::string text, why;
    const pc::ReadOutcome outcome = pc::readFile(lock.c_str(), 11, text, why);
    if (outcome == pc::ReadOutcome::Refused) {
        message("tavrin: %s: %s; the UUCP lock is not taken", lock.c_str(), why.c_str());
        return -1;
    }
    const long pid = outcome == pc::ReadOutcome::Read || outcome == pc::ReadOutcome::TooLarge
                         ? std::atol(text.c_str())
                         : 0;
    return pid < 0 ? 0 : pid;
}

}  // namespace

// Other programs that only know the old UUCP convention look for /var/lock/LCK..ttyUSB0. Taking
// it is a courtesy: a directory that is missing or not writable, or a lock held by someone else,
// never stops the line (the flock is what keeps two programs apart). Returns the file created.
std::string takeUucpLock(const std::string& path) {
    if (path.compare(0, 5, "/dev/") != 0 || path.find('/', 5) != std::string::npos)
        return "";
    const std::string device = path.substr(5);
    for (const char* dir : {"/run/lock", "/var/lock"}) {
        struct stat st;
        if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        const std::string lock = std::string(dir) + "/LCK.." + device;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                char text[16];
                const int n = std::snprintf(text, sizeof text, "%10d\n", int(::getpid()));
                const bool ok = ::write(fd, text, std::size_t(n)) == n;
                ::close(fd);
                if (ok)
                    return lock;
                ::unlink(lock.c_str());
                return "";
            }
            if (errno != EEXIST)
                return "";
            // A lock left by a process that no longer exists is stale: remove it and try again.
            const long pid = readLockPid(lock);
            if (pid < 0)
                return "";
            if (pid == 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH))
                ::unlink(lock.c_str());
            else
                return "";
        }
        return "";
    }
    return "";
}

}  // namespace hostline
}  // namespace pc
