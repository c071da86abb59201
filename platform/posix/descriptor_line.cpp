// The line over one non-blocking host descriptor on the real clock (descriptor_line.h), which the
// host serial line and the TCP line share.
#include "platform/posix/descriptor_line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/host/common/end_requests.h"
#include "platform/host/common/messages.h"
#include "platform/host/common/port_checks.h"

namespace pc {
namespace hostline {

namespace {

// How long one call may wait for room in the kernel's output buffer before it leaves the rest of
// the queue to the next call.
constexpr int kBriefWaitMs = 20;

std::string errnoText(int error) {
    return std::strerror(error);
}

// Milliseconds on the monotonic clock, for the brief waits of a call.
long long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

DescriptorLine::~DescriptorLine() {
    closeDescriptor();
}

void DescriptorLine::closeDescriptor() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void DescriptorLine::goDead() {
    m_dead = true;
    closeDescriptor();
    m_output.clear();
    m_arrivals.clear();
}

void DescriptorLine::lose(const std::string& reason) {
    if (m_dead)
        return;
    std::string refusal;
    if (m_inService && refusedAtLoss(refusal)) {
        refuse(refusal);
        return;
    }
    goDead();
    if (!m_inService)
        return;
    // Nothing comes back on a lost device: the run ends at the next use of the line instead of
    // waiting out the protocol's limits. The program's handler says so, with how the run ends.
    const std::string line = "tavrin: " + m_name + ": " + m_lostWhat + " lost (" + reason + ")";
    requestEnd(EndCause::LineLost, 0, line.c_str());
}

void DescriptorLine::refuse(const std::string& reason) {
    if (m_dead)
        return;
    goDead();
    const std::string line = "tavrin: " + m_name + ": " + reason;
    requestEnd(EndCause::PortRefused, 0, line.c_str());
}

long DescriptorLine::writeSome(const unsigned char* bytes, std::size_t count) {
    return ::write(m_fd, bytes, count);
}

void DescriptorLine::queueOutput(const unsigned char* bytes, std::size_t count) {
    if (m_dead)
        return;
    m_output.insert(m_output.end(), bytes, bytes + count);
}

bool DescriptorLine::flushOutput(int waitMs) {
    const long long deadline = monotonicMs() + waitMs;
    unsigned char chunk[512];
    while (!m_dead && !m_output.empty()) {
        std::size_t n = 0;
        for (auto it = m_output.begin(); it != m_output.end() && n < sizeof chunk; ++it)
            chunk[n++] = *it;
        const long written = writeSome(chunk, n);
        if (written > 0) {
            m_output.erase(m_output.begin(), m_output.begin() + written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lose(errnoText(errno));
            return false;
        }
        // The kernel buffer is full: wait a little for room, then leave the rest for later.
        const long long left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno != EINTR) {
            lose(errnoText(errno));
            return false;
        }
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            lose(p.revents & POLLHUP ? "hang-up" : "error on the descriptor");
            return false;
        }
    }
    return !m_dead;
}

void DescriptorLine::onInput(const unsigned char* bytes, std::size_t count, Micros) {
    for (std::size_t i = 0; i < count; ++i)
        m_arrivals.add(bytes[i]);
}

void DescriptorLine::pollInput(Micros now) {
    if (m_dead)
        return;
    // Nothing is read past the bound: what the peer sends meanwhile waits in the kernel, whose
    // flow control then holds the peer back. A look that holds the bound still counts as a read.
    if (m_arrivals.beginRead(now) > 0)
        readDescriptor(now);
    if (m_dead)
        return;
    m_arrivals.endRead(now);
}

void DescriptorLine::readDescriptor(Micros now) {
    pollfd p{m_fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        lose(errnoText(errno));
        return;
    }
    if (ready == 0)
        return;
    if (p.revents & POLLNVAL) {
        lose("descriptor closed");
        return;
    }
    // Read what is there even on a hang-up, then go dead; a terminal in raw mode with VMIN 0
    // reads 0 bytes when it is simply empty, so an empty read only means the end when poll has
    // just said there was something to read.
    const bool hungUp = (p.revents & (POLLHUP | POLLERR)) != 0;
    unsigned char buffer[4096];
    bool first = true;
    for (;;) {
        const std::size_t want = std::min(sizeof buffer, m_arrivals.room(now));
        if (want == 0) {
            m_arrivals.holdBound();
            break;
        }
        const long got = ::read(m_fd, buffer, want);
        if (got > 0) {
            onInput(buffer, std::size_t(got), now);
            if (m_dead)
                return;
            first = false;
            // A short read took all there was; asking again would only cost a system call.
            if (std::size_t(got) < want)
                break;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got < 0) {
            lose(errnoText(errno));
            return;
        }
        // got == 0
        if (first) {
            lose(hungUp ? "hang-up" : "end of file");
            return;
        }
        break;
    }
    // Bytes left unread for the bound come before the hang-up: a later look takes them first.
    if (hungUp && !m_arrivals.holding())
        lose("hang-up");
}

void DescriptorLine::purge(Micros now) {
    // A peer that never stops sending is not read for ever: a few reads' worth, then what is
    // left comes as usual.
    constexpr int kPurgeReads = 16;
    for (int i = 0; i < kPurgeReads && !m_dead; ++i) {
        m_arrivals.drop(now);
        m_arrivals.beginRead(now);
        readDescriptor(now);
        if (m_arrivals.queued() == 0)
            break;
    }
    m_arrivals.drop(now);
    m_arrivals.endRead(now);
}

void DescriptorLine::transmit(unsigned char byte, Micros) {
    if (m_dead)
        return;
    queueOutput(&byte, 1);
    flushOutput(kBriefWaitMs);
}

bool DescriptorLine::receive(Micros now, unsigned char& byte, Micros& arrival) {
    if (m_dead)
        return false;
    if (!m_output.empty())
        flushOutput(0);
    if (m_arrivals.readDue(now))
        pollInput(now);
    return m_arrivals.take(byte, arrival);
}

Micros DescriptorLine::nextEvent(Micros now) {
    if (m_dead)
        return kNever;
    flushOutput(0);
    return m_arrivals.nextEvent(now);
}

}  // namespace hostline
}  // namespace pc
