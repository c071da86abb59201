// A TCP serial server's first words and an early end of its connection (server_greeting.h).
#include "platform/pc/server_greeting.h"

namespace pc {

namespace {

enum : unsigned char { kIac = 255, kWill = 251, kDont = 254 };

bool isCommand(const unsigned char* at) {
    return at[0] == kIac && at[1] >= kWill && at[1] <= kDont;
}

bool isText(unsigned char byte) {
    return (byte >= 0x20 && byte < 0x7F) || byte == '\r' || byte == '\n' || byte == '\t';
}

// A hint for a server the user named as tcp:HOST:PORT: the same, as rfc2217:HOST:PORT.
std::string asRfc2217(const std::string& name) {
    const std::string raw = "tcp:";
    return name.compare(0, raw.size(), raw) == 0 ? "rfc2217:" + name.substr(raw.size()) : "rfc2217:HOST:PORT";
}

}  // namespace

void ServerGreeting::read(const unsigned char* bytes, std::size_t count) {
    if (m_rfc2217)
        return;
    for (std::size_t i = 0; i < count && m_readCount < sizeof m_first; ++i)
        m_first[m_readCount++] = bytes[i];
    // Two telnet commands in a row at the very start (one when the first read brought no more):
    // the printer's bytes begin so by chance once in billions.
    if (m_readCount >= 6)
        m_telnet = isCommand(m_first) && isCommand(m_first + 3);
    else if (m_readCount >= 3 && count == m_readCount)
        m_telnet = isCommand(m_first);
}

void ServerGreeting::data(const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count && !m_printerHeard; ++i) {
        if (!isText(bytes[i]))
            m_printerHeard = true;
        else if (m_text.size() < 200)
            m_text += char(bytes[i]);
    }
}

void ServerGreeting::settings(const LineSettings& settings) {
    if (m_haveSpeed && settings.baud != m_speed)
        m_speedChanged = true;
    m_haveSpeed = true;
    m_speed = settings.baud;
}

std::string ServerGreeting::telnetReason(const std::string& name) {
    return "the server speaks telnet; use " + asRfc2217(name);
}

bool ServerGreeting::refused(long long msSinceOpen, std::string& reason) const {
    if (m_printerHeard)
        return false;
    std::string text = m_text;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::size_t start = text.find_first_not_of("\r\n ");
    text = start == std::string::npos ? "" : text.substr(start);
    if (text.empty() && msSinceOpen > kQuickCloseMs)
        return false;
    reason = "the serial server refused the connection" +
             (text.empty() ? std::string(" (it closed it at once)") : ": " + text);
    return true;
}

std::string ServerGreeting::note(bool closingLoss) const {
    if (closingLoss)
        return "the serial server closed the connection in the 6 s wait that ends a transfer: its idle "
               "timeout must be longer (ser2net: timeout)";
    if (!m_rfc2217 && m_speedChanged)
        return "a raw TCP line cannot change the port's speed: set the server's port to the printer's "
               "speed, or use rfc2217:HOST:PORT";
    return "";
}

}  // namespace pc
