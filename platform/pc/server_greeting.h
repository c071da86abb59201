// What a TCP serial server says before the printer is heard, and what an early end of its
// connection means, for the TCP line of any host (posix/tcp_line.cpp, windows/tcp_line.cpp).
//
// A server that will not serve the client says so at once: ser2net with max-connections 1 sends
// its telnet options, "Port already in use" and closes. A telnet server behind a raw tcp: wiring
// opens with telnet negotiation (IAC WILL, IAC DO ...), which a raw line would take for the
// printer's bytes. A server's idle timeout shorter than the wait that ends a transfer closes the
// connection in that wait. A raw line carries no speed, so a run that switches to 115200 reaches a
// port that stays at the speed the server set. Each gets a line that names the cause.
#ifndef PLATFORM_SERVER_GREETING_H
#define PLATFORM_SERVER_GREETING_H

#include <cstddef>
#include <string>

#include "platform/host/line.h"

namespace pc {

class ServerGreeting {
  public:
    // A connection closed this soon after it opened, with nothing heard, is a refusal.
    static constexpr long long kQuickCloseMs = 1000;

    explicit ServerGreeting(bool rfc2217) : m_rfc2217(rfc2217) {}

    // Bytes as read from the connection, before any telnet decoding.
    void read(const unsigned char* bytes, std::size_t count);
    // Data bytes of the connection: all of a raw line's, an RFC 2217 line's after decoding.
    void data(const unsigned char* bytes, std::size_t count);
    // The UART's settings as the line was told them.
    void settings(const LineSettings& settings);

    // A raw line whose first bytes are telnet negotiation.
    bool speaksTelnet() const { return m_telnet; }
    // Why for that: "the server speaks telnet; use rfc2217:HOST:PORT", the line's HOST:PORT when
    // `name` is "tcp:HOST:PORT".
    static std::string telnetReason(const std::string& name);
    // The connection ended `msSinceOpen` after it opened. Before any byte a printer sends (only
    // text, or nothing within kQuickCloseMs): true, with why, quoting the server ("the serial
    // server refused the connection: Port already in use").
    bool refused(long long msSinceOpen, std::string& reason) const;
    // What the line of a failed run adds: for a connection that ended in the wait that ends a
    // transfer (`closingLoss`), the server's idle timeout; for a raw line whose port was asked to
    // change speed, that it cannot. "" when neither.
    std::string note(bool closingLoss) const;

  private:
    const bool m_rfc2217;
    std::size_t m_readCount = 0;  // bytes read so far (up to the first few)
    unsigned char m_first[6] = {};
    bool m_telnet = false;
    std::string m_text;           // the data bytes so far, while they are all text
    bool m_printerHeard = false;  // a data byte that is not text came
    bool m_haveSpeed = false;
    unsigned long m_speed = 0;
    bool m_speedChanged = false;
};

}  // namespace pc

#endif
