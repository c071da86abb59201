// The host contract (host_contract.h) on POSIX: the steady clock, ppoll on the lines' descriptors
// and on a pipe that wakes them for an end request, /proc and the resource limits for the memory
// left, and the names of the termination signals.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/host/clock.h"
#include "platform/host/common/environment.h"
#include "platform/host/end_signals.h"
#include "platform/host/files.h"
#include "platform/host/host_lines.h"
#include "platform/host/process.h"
#include "platform/host/terminal.h"

namespace pc {
namespace host {

namespace {

// TAVRIN_TIMER_ROUND_MS=N makes every timed wait last a whole number of N-millisecond ticks, as
// on a host whose timer is coarse (Windows without a high-resolution timer ticks every 15.6 ms):
// the real-time tests prove that the machine keeps up with the line there too. A line that
// becomes ready still ends a wait at once, as an event does there.
Micros timerTick() {
    static const Micros tick = [] {
        const char* text = environmentValue(Variable::TimerRoundMs);
        const long ms = text ? std::strtol(text, nullptr, 10) : 0;
        return ms > 0 && ms <= 1000 ? Micros(ms) * 1000 : Micros(0);
    }();
    return tick;
}

Micros rounded(Micros span) {
    const Micros tick = timerTick();
    if (tick == 0 || span == 0)
        return span;
    return (span + tick - 1) / tick * tick;
}

// The most line descriptors one wait watches (the machine has four ports).
constexpr int kMaxWaitables = 8;

// The end requests' wake-up (wakeWaits): a pipe that every wait and sleep also watches, written
// once by the first request (from a signal handler too), drained by the wait it ends. Made before
// main, so that no handler ever finds it half made.
int g_endPipe[2] = {-1, -1};
const bool g_endPipeMade = [] {
    if (pipe2(g_endPipe, O_NONBLOCK | O_CLOEXEC) == 0)
        return true;
    g_endPipe[0] = g_endPipe[1] = -1;
    return false;
}();

void drainEndPipe() {
    char bytes[16];
    while (read(g_endPipe[0], bytes, sizeof bytes) > 0) {
    }
}

timespec toTimespec(Micros span) {
    return timespec{time_t(span / 1000000), long((span % 1000000) * 1000)};
}

// A "Name:   12345 kB" figure of a /proc file, in bytes; false when the name is not there.
bool procFigure(const char* path, const char* name, unsigned long long& bytes) {
    std::ifstream in(path);
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::istringstream fields(line.substr(key.size()));
        unsigned long long kilobytes = 0;
        if (!(fields >> kilobytes))
            return false;
        bytes = kilobytes * 1024;
        return true;
    }
    return false;
}

}  // namespace

Micros monotonicMicros() {
    return Micros(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void sleepFor(Micros span, const int* waitables, int count) {
    // No POLLIN: a line that receives bytes does not end the sleep, one that hangs up or fails
    // does (poll reports POLLHUP and POLLERR always, POLLRDHUP for a TCP peer that closed).
    pollfd fds[kMaxWaitables + 1];
    count = std::min(count, kMaxWaitables);
    for (int i = 0; i < count; ++i)
        fds[i] = {waitables[i], POLLRDHUP, 0};
    fds[count] = {g_endPipe[0], POLLIN, 0};
    const Micros end = monotonicMicros() + rounded(span);
    for (;;) {
        const Micros now = monotonicMicros();
        if (now >= end)
            return;
        const timespec timeout = toTimespec(end - now);
        const int result = ppoll(fds, nfds_t(count + 1), &timeout, nullptr);
        if (result > 0) {
            if (fds[count].revents)
                drainEndPipe();
            return;
        }
        // A signal that is no end request (none is handled here) sleeps on.
        if (result == 0 || errno != EINTR)
            return;
    }
}

// A poll time-out ends within tens of microseconds here: `onTime` needs nothing more.
int waitReady(const int* waitables, int count, Micros span, bool* ready, bool) {
    pollfd fds[kMaxWaitables + 1];
    count = std::min(count, kMaxWaitables);
    for (int i = 0; i < count; ++i)
        fds[i] = {waitables[i], POLLIN, 0};
    fds[count] = {g_endPipe[0], POLLIN, 0};
    const timespec timeout = toTimespec(rounded(span));
    const int result = ppoll(fds, nfds_t(count + 1), &timeout, nullptr);
    if (result > 0 && fds[count].revents)
        drainEndPipe();
    int readyCount = 0;
    for (int i = 0; i < count; ++i) {
        ready[i] = result > 0 && fds[i].revents != 0;
        readyCount += ready[i];
    }
    return readyCount;
}

void wakeWaits() {
    if (g_endPipe[1] < 0)
        return;
    const int saved = errno;
    const char byte = 1;
    const ssize_t written = write(g_endPipe[1], &byte, 1);
    (void)written;  // a full pipe already wakes the next wait
    errno = saved;
}

void localTime(std::time_t t, std::tm& out) {
    localtime_r(&t, &out);
}

void utcTime(std::time_t t, std::tm& out) {
    gmtime_r(&t, &out);
}

std::time_t fromUtc(std::tm& tm) {
    return timegm(&tm);
}

unsigned long freeMemory() {
    unsigned long long available = ~0ull;
    unsigned long long figure = 0;
    if (procFigure("/proc/meminfo", "MemAvailable", figure))
        available = figure;
    // Headroom under the address-space and data-segment limits.
    struct Limit {
        int resource;
        const char* usage;
    };
    for (const Limit& limit : {Limit{RLIMIT_AS, "VmSize"}, Limit{RLIMIT_DATA, "VmData"}}) {
        rlimit rl{};
        if (getrlimit(limit.resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
            continue;
        unsigned long long used = 0;
        procFigure("/proc/self/status", limit.usage, used);
        const unsigned long long headroom = rl.rlim_cur > used ? rl.rlim_cur - used : 0;
        if (headroom < available)
            available = headroom;
    }
    if (available > ~0ul)
        available = ~0ul;
    return (unsigned long)available;
}

std::string defaultWiring(int com) {
    return "/dev/ttyS" + std::to_string(com - 1);
}

bool namesDevice(const char*) {
    return false;
}

bool stderrTakesEraseSequence() {
    return true;
}

void openMissingStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower ones are open, so the null device takes this very number.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

const char* endRequestName(int detail) {
    switch (detail) {
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGUSR2:
            return "SIGUSR2";
        case SIGALRM:
            return "SIGALRM";
        case SIGVTALRM:
            return "SIGVTALRM";
        case SIGPROF:
            return "SIGPROF";
        case SIGXCPU:
            return "SIGXCPU";
        default:
            return "SIGTERM";
    }
}

}  // namespace host
}  // namespace pc
