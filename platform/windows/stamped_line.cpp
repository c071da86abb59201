// The arrival times and the end of the Windows lines (stamped_line.h).
#include "platform/windows/stamped_line.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/run_end.h"

namespace pc {
namespace winline {

std::string errorText(unsigned long code) {
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code),
                             MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.'))
        --n;
    if (n == 0)
        return "error " + std::to_string(code);
    return std::string(text, n);
}

void StampedLine::onInput(const unsigned char* bytes, std::size_t count, Micros now) {
    for (std::size_t i = 0; i < count; ++i)
        queueInput(bytes[i], now);
}

void StampedLine::lose(const std::string& reason) {
    if (m_dead)
        return;
    m_dead = true;
    closeHost();
    m_input.clear();
    if (!m_inService)
        return;
    message("tavrin: %s: %s lost (%s)", m_name.c_str(), m_lostWhat.c_str(), reason.c_str());
    requestEnd(EndCause::LineLost, 0);
}

void StampedLine::stampArrivals(std::size_t from, Micros readAt) {
    const std::size_t count = m_input.size() - from;
    if (count == 0)
        return;
    const int bits = m_wire.frameBits();
    const Micros character = wireTime(1, bits, m_wire.baud);
    Micros first = m_lastRead;
    if (m_stamped)
        first = std::max(first, m_lastStamp + character);
    // Where the line was quiet at the previous read the bytes came as late as they can have,
    // back to back up to this read; where it was still busy, they went on from the byte before.
    const bool busy = m_stamped && m_lastStamp + character + kBusySlack >= m_lastRead;
    const Micros span = wireTime(count - 1, bits, m_wire.baud);
    if (!busy && readAt > span)
        first = std::max(first, readAt - span);
    for (std::size_t i = 0; i < count; ++i)
        m_input[from + i].time = first + wireTime(i, bits, m_wire.baud);
    m_lastStamp = m_input.back().time;
    m_stamped = true;
}

std::size_t StampedLine::held(Micros now) const {
    std::size_t ahead = 0;
    if (m_lastHanded > now) {
        // Bytes handed out back to back up to m_lastHanded: as many as fit in what lies ahead.
        const std::uint64_t bits = std::uint64_t(m_wire.frameBits());
        const unsigned long baud = m_wire.baud ? m_wire.baud : 1;
        ahead = std::size_t((m_lastHanded - now) * baud / (bits * 1000000u)) + 1;
    }
    return m_input.size() + ahead;
}

void StampedLine::pollInput(Micros now) {
    if (m_dead)
        return;
    m_nextPoll = now + kPollInterval;
    const std::size_t from = m_input.size();
    // Nothing is read past the bound: what the peer sends meanwhile waits in the driver or the
    // network, whose flow control then holds the peer back.
    const std::size_t h = held(now);
    m_holding = h >= kHeldBound;
    if (m_holding)
        return;
    readAvailable(now, kHeldBound - h);
    if (m_dead)
        return;
    stampArrivals(from, now);
    m_lastRead = now;
}

bool StampedLine::receive(Micros now, unsigned char& byte, Micros& arrival) {
    if (m_dead)
        return false;
    pumpOutput();
    if (m_input.empty() && now >= m_nextPoll)
        pollInput(now);
    if (m_input.empty())
        return false;
    byte = m_input.front().byte;
    arrival = m_input.front().time;
    m_lastHanded = std::max(m_lastHanded, arrival);
    m_input.pop_front();
    return true;
}

Micros StampedLine::nextEvent(Micros now) {
    if (m_dead)
        return kNever;
    pumpOutput();
    if (m_input.empty()) {
        if (!m_holding)
            return kNever;
        // Room for a whole read again once the wire has taken that much of what lies ahead.
        const Micros reopen = m_lastHanded - std::min(m_lastHanded, m_wire.charactersTime(kHeldBound - 4096));
        return reopen > now ? reopen : now;
    }
    return m_input.front().time > now ? m_input.front().time : now;
}

}  // namespace winline
}  // namespace pc
