// The received bytes of a host line and their arrival times (arrivals.h).
#include "platform/pc/arrivals.h"

#include <algorithm>
#include <cstdint>

namespace pc {

std::size_t Arrivals::beginRead(Micros now) {
    m_nextPoll = now + kPollInterval;
    const std::size_t r = room(now);
    m_holding = r == 0;
    return r;
}

void Arrivals::add(unsigned char byte) {
    m_queue.push_back(Arrival{byte, 0});
    ++m_unstamped;
}

void Arrivals::endRead(Micros now) {
    const std::size_t count = std::min(m_unstamped, m_queue.size());
    m_unstamped = 0;
    if (count > 0) {
        const std::size_t from = m_queue.size() - count;
        const int bits = m_wire.frameBits();
        const Micros character = wireTime(1, bits, m_wire.baud);
        // The bytes came after the previous look, and after the byte before them.
        Micros first = m_lastRead;
        if (m_stamped)
            first = std::max(first, m_lastStamp + character);
        // Quiet at the previous look: they came as late as they can have, back to back up to this
        // look. Still busy: they went on from the byte before.
        const bool busy = m_stamped && m_lastStamp + character + kBusySlack >= m_lastRead;
        const Micros span = wireTime(count - 1, bits, m_wire.baud);
        if (!busy && now > span)
            first = std::max(first, now - span);
        for (std::size_t i = 0; i < count; ++i)
            m_queue[from + i].time = first + wireTime(i, bits, m_wire.baud);
        m_lastStamp = m_queue.back().time;
        m_stamped = true;
    }
    m_lastRead = now;
}

void Arrivals::drop(Micros now) {
    clear();
    m_lastStamp = std::min(m_lastStamp, now);
    m_lastHanded = std::min(m_lastHanded, now);
    m_holding = false;
}

bool Arrivals::take(unsigned char& byte, Micros& arrival) {
    if (m_queue.empty())
        return false;
    byte = m_queue.front().byte;
    arrival = m_queue.front().time;
    m_lastHanded = std::max(m_lastHanded, arrival);
    m_queue.pop_front();
    return true;
}

Micros Arrivals::nextEvent(Micros now) const {
    if (m_queue.empty()) {
        if (!m_holding)
            return kNever;
        // Room for a whole read again once the wire has taken that much of what lies ahead.
        const Micros reopen =
            m_lastHanded - std::min(m_lastHanded, m_wire.charactersTime(kHeldBound - kReadSize));
        return reopen > now ? reopen : now;
    }
    return m_queue.front().time > now ? m_queue.front().time : now;
}

std::size_t Arrivals::held(Micros now) const {
    std::size_t ahead = 0;
    if (m_lastHanded > now) {
        // Bytes handed out back to back up to m_lastHanded: as many as fit in what lies ahead.
        const std::uint64_t bits = std::uint64_t(m_wire.frameBits());
        const unsigned long baud = m_wire.baud ? m_wire.baud : 1;
        ahead = std::size_t((m_lastHanded - now) * baud / (bits * 1000000u)) + 1;
    }
    return m_queue.size() + ahead;
}

std::size_t Arrivals::room(Micros now) const {
    const std::size_t h = held(now);
    return h < kHeldBound ? kHeldBound - h : 0;
}

}  // namespace pc
