// The wire trace's file on a POSIX host (trace_sink.h): a regular file, a device or a FIFO,
// written with O_NONBLOCK; into a FIFO two pages of the pipe are kept free.
#include "platform/host/trace_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host/files.h"

namespace pc {

namespace {

// The trace writes whole pages; a pipe keeps this many of them free for the last piece and the
// closing line.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kPipeReserve = 2;

// Makes the name of a file just created in `path`'s directory durable.
void syncDirectoryOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Opens the trace file: its directory reached through trusted links only (files.h), created
// when it does not exist yet, never through a link at its name, otherwise only a file of this user (or a
// device node). -1 with the reason in `error`.
int openTraceFile(const std::string& name, std::string& error) {
    const std::string::size_type slash = name.find_last_of('/');
    std::string path = name;
    if (slash != std::string::npos) {
        std::string dir;
        if (!resolveName(slash == 0 ? "/" : name.substr(0, slash).c_str(), dir, error))
            return -1;
        path = dir + name.substr(slash);
    }
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            syncDirectoryOf(path);
            return fd;
        }
        if (errno != EEXIST) {
            error = std::strerror(errno);
            return -1;
        }
        fd = ::open(path.c_str(), flags);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;  // removed since: create it after all
            if (errno == ELOOP)
                error = "a symbolic link, refused";
            else if (errno == ENXIO)
                error = "a FIFO that nobody reads";
            else
                error = std::strerror(errno);
            return -1;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            error = std::strerror(errno);
            ::close(fd);
            return -1;
        }
        if (!S_ISCHR(st.st_mode) && st.st_uid != ::geteuid()) {
            error = "owned by another user, refused";
            ::close(fd);
            return -1;
        }
        if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
            error = std::strerror(errno);
            ::close(fd);
            return -1;
        }
        return fd;
    }
    error = "keeps changing";
    return -1;
}

class FileSink : public TraceSink {
  public:
    explicit FileSink(int fd) : m_fd(fd) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
#ifdef F_GETPIPE_SZ
            const int size = ::fcntl(fd, F_GETPIPE_SZ);
            m_pipeCapacity = size > 0 ? std::size_t(size) : 0;
#endif
        }
    }
    ~FileSink() override {
        ::close(m_fd);
    }

    long write(const char* data, std::size_t count, bool keepReserve, int& error) override {
        const std::size_t room = keepReserve && m_pipeCapacity != 0 ? pipeRoom() : count;
        if (room == 0)
            return 0;
        for (;;) {
            const long n = ::write(m_fd, data, std::min(room, count));
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            error = errno;
            return -1;
        }
    }

    void wait(int ms, bool keepReserve) override {
        pollfd p{m_fd, POLLOUT, 0};
        if (keepReserve && m_pipeCapacity != 0)
            ::poll(nullptr, 0, ms);  // the pipe is writable, only not to the reserve
        else
            ::poll(&p, 1, ms);
    }

  private:
    // The whole pages a pipe can take with its reserve kept, in bytes.
    std::size_t pipeRoom() const {
        int queued = 0;
        if (::ioctl(m_fd, FIONREAD, &queued) != 0 || queued < 0)
            return m_pipeCapacity;
        const std::size_t used = std::size_t(queued) + kPipeReserve * kPage;
        return used < m_pipeCapacity ? (m_pipeCapacity - used) / kPage * kPage : 0;
    }

    int m_fd;
    std::size_t m_pipeCapacity = 0;  // a pipe's size in bytes; 0 for any other sink
};

}  // namespace

std::unique_ptr<TraceSink> TraceSink::open(const std::string& path, std::string& error) {
    const int fd = openTraceFile(path, error);
    return fd >= 0 ? std::make_unique<FileSink>(fd) : nullptr;
}

std::string traceErrorText(int error) {
    return std::strerror(error);
}

void quietTraceThread() {
    // Signals are the program's: none lands on this thread. A write into a FIFO whose reader has
    // gone fails with EPIPE here instead of ending the process.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace pc
