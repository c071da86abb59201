// The terminal on stderr on a POSIX host (terminal.h).
//
// The writes go through a second open file description of the same terminal, opened with
// O_NONBLOCK: setting that flag on stderr itself would change the description that the shell and
// every process of the session share. When the terminal cannot be opened again by its name, the
// writes fall back to stderr after a poll() for room, which still never waits for a terminal that
// takes nothing (a stopped one gives no room at all).
#include "platform/host/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace pc {

namespace {

volatile sig_atomic_t g_resized = 0;
bool g_watching = false;
int g_columns = 0;
int g_output = -2;  // -2: not opened yet; -1: could not be opened again, stderr is used

void onWindowChange(int) {
    g_resized = 1;
}

int readColumns() {
    struct winsize size;
    std::memset(&size, 0, sizeof size);
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

// A non-blocking description of the terminal on stderr: the same device, checked by its number.
int openOutput() {
    char name[256];
    if (ttyname_r(STDERR_FILENO, name, sizeof name) != 0)
        return -1;
    const int fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat mine, theirs;
    if (fstat(fd, &mine) != 0 || fstat(STDERR_FILENO, &theirs) != 0 || mine.st_rdev != theirs.st_rdev) {
        close(fd);
        return -1;
    }
    return fd;
}

long long monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool stderrIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

int stderrColumns() {
    if (!g_watching) {
        g_watching = true;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = onWindowChange;
        sigemptyset(&action.sa_mask);
        // A change of size must not break off a wait or a read of the line.
        action.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &action, nullptr);
        g_columns = readColumns();
    }
    if (g_resized) {
        g_resized = 0;
        g_columns = readColumns();
    }
    return g_columns;
}

std::size_t writeStderr(const char* data, std::size_t size, int waitMs) {
    if (g_output == -2)
        g_output = openOutput();
    const int fd = g_output >= 0 ? g_output : STDERR_FILENO;
    const long long deadline = monotonicMs() + (waitMs > 0 ? waitMs : 0);
    std::size_t done = 0;
    while (done < size) {
        struct pollfd room = {fd, POLLOUT, 0};
        const long long left = deadline - monotonicMs();
        const int ready = poll(&room, 1, left > 0 ? int(left) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            break;
        // On the fallback, a write to a terminal with room takes at least part of the text; a
        // terminal gives room in chunks larger than one progress line.
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (monotonicMs() >= deadline)
                break;
            continue;
        }
        break;
    }
    return done;
}

}  // namespace pc
