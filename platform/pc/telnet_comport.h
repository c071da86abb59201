// The telnet COM-PORT option (RFC 2217) as a serial server speaks it, in bytes only, for the TCP
// line of any host: the offer, the UART's settings as COM-PORT commands, data bytes with 0xFF
// doubled, and the server's stream split into data and the answers it asks for. Options other
// than binary and suppress-go-ahead are declined, once per option, so two peers never loop; the
// server's COM-PORT notifications are skipped.
#ifndef PLATFORM_TELNET_COMPORT_H
#define PLATFORM_TELNET_COMPORT_H

#include <bitset>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/host/line.h"

namespace pc {

class ComPortTelnet {
  public:
    enum class State { Offered, Accepted, Refused };

    // WILL COM-PORT, WILL BINARY, DO BINARY.
    static std::vector<unsigned char> offer();
    // PURGE-DATA for both of the server's buffers (the port's receive and transmit buffers).
    static std::vector<unsigned char> purgeBoth();
    // One data byte as it goes on the connection.
    static void encodeData(unsigned char byte, std::vector<unsigned char>& out);
    // The settings that differ from those last sent (all of them, and no flow control, the first
    // time), as COM-PORT commands.
    void encodeSettings(const LineSettings& settings, std::vector<unsigned char>& out);
    // Splits what the server sent into data bytes and the replies to send back.
    void decode(const unsigned char* bytes, std::size_t count, std::vector<unsigned char>& data,
                std::vector<unsigned char>& replies);
    // What the server said to the offer.
    State state() const { return m_state; }
    // The end of the wait for that answer: true when the server took the option, else false with
    // why (`closed`: the connection ended first).
    bool negotiated(bool closed, std::string& error) const;

  private:
    enum class Telnet { Data, Command, Option, Sub, SubIac };
    void answerOption(unsigned char verb, unsigned char option, std::vector<unsigned char>& replies);
    static void command(unsigned char code, const unsigned char* value, std::size_t length,
                        std::vector<unsigned char>& out);

    Telnet m_telnet = Telnet::Data;
    unsigned char m_verb = 0;
    State m_state = State::Offered;
    std::bitset<256> m_declinedWill, m_declinedDo, m_acceptedWill, m_acceptedDo;
    LineSettings m_sent;
    bool m_sentAny = false;
};

}  // namespace pc

#endif
