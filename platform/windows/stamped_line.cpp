// The arrival times and the end of the Windows lines (stamped_line.h).
#include "platform/windows/stamped_line.h"

#include <windows.h>

#include "platform/host/common/end_requests.h"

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

void StampedLine::onInput(const unsigned char* bytes, std::size_t count, Micros) {
    for (std::size_t i = 0; i < count; ++i)
        m_arrivals.add(bytes[i]);
}

void StampedLine::lose(const std::string& reason) {
    if (m_dead)
        return;
    std::string refusal;
    if (m_inService && refusedAtLoss(refusal)) {
        refuse(refusal);
        return;
    }
    m_dead = true;
    closeHost();
    m_arrivals.clear();
    if (!m_inService)
        return;
    // The program's handler says so, with how the run ends (and what the line adds to it).
    const std::string line = "tavrin: " + m_name + ": " + m_lostWhat + " lost (" + reason + ")";
    requestEnd(EndCause::LineLost, 0, line.c_str());
}

void StampedLine::refuse(const std::string& reason) {
    if (m_dead)
        return;
    m_dead = true;
    closeHost();
    m_arrivals.clear();
    const std::string line = "tavrin: " + m_name + ": " + reason;
    requestEnd(EndCause::PortRefused, 0, line.c_str());
}

void StampedLine::purge(Micros now) {
    // A peer that never stops sending is not read for ever: a few reads' worth, then what is
    // left comes as usual.
    constexpr int kPurgeReads = 16;
    for (int i = 0; i < kPurgeReads && !m_dead; ++i) {
        m_arrivals.drop(now);
        const std::size_t room = m_arrivals.beginRead(now);
        if (room > 0)
            readAvailable(now, room);
        if (m_arrivals.queued() == 0)
            break;
    }
    m_arrivals.drop(now);
    m_arrivals.endRead(now);
}

void StampedLine::pollInput(Micros now) {
    if (m_dead)
        return;
    // Nothing is read past the bound: what the peer sends meanwhile waits in the driver or the
    // network, whose flow control then holds the peer back.
    const std::size_t room = m_arrivals.beginRead(now);
    if (room == 0)
        return;
    readAvailable(now, room);
    if (m_dead)
        return;
    m_arrivals.endRead(now);
}

bool StampedLine::receive(Micros now, unsigned char& byte, Micros& arrival) {
    if (m_dead)
        return false;
    pumpOutput();
    if (m_arrivals.readDue(now))
        pollInput(now);
    return m_arrivals.take(byte, arrival);
}

Micros StampedLine::nextEvent(Micros now) {
    if (m_dead)
        return kNever;
    pumpOutput();
    return m_arrivals.nextEvent(now);
}

}  // namespace winline
}  // namespace pc
