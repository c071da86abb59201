// The COM-PORT option's bytes (telnet_comport.h). The receiver's telnet states:
//
//   Data --IAC--> Command --IAC--> Data (one data byte 0xFF)
//                 Command --WILL/WONT/DO/DONT--> Option --option--> Data (answered or dropped)
//                 Command --SB--> Sub --IAC--> SubIac --SE--> Data (subnegotiation dropped)
//                                               SubIac --other--> Sub
//                 Command --anything else--> Data (NOP, GA, AYT, ... dropped)
#include "platform/pc/telnet_comport.h"

namespace pc {

namespace {

// Telnet commands and options.
enum : unsigned char {
    kSe = 240,
    kSb = 250,
    kWill = 251,
    kWont = 252,
    kDo = 253,
    kDont = 254,
    kIac = 255,
    kOptionBinary = 0,
    kOptionSuppressGoAhead = 3,
    kOptionComPort = 44,
};

// COM-PORT client commands and their values.
enum : unsigned char {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kPurgeData = 12,
};
enum : unsigned char { kPurgeBoth = 3 };
enum : unsigned char {
    kControlNoFlowControl = 1,
    kControlDtrOn = 8,
    kControlDtrOff = 9,
    kControlRtsOn = 11,
    kControlRtsOff = 12,
};

// COM-PORT numbers parity from 1 for none; a letter not listed here is sent as none.
unsigned char parityCode(char parity) {
    switch (parity) {
        case 'O':
            return 2;
        case 'E':
            return 3;
        case 'M':
            return 4;
        case 'S':
            return 5;
        default:
            return 1;
    }
}

}  // namespace

std::vector<unsigned char> ComPortTelnet::offer() {
    return {kIac, kWill, kOptionComPort, kIac, kWill, kOptionBinary, kIac, kDo, kOptionBinary};
}

std::vector<unsigned char> ComPortTelnet::purgeBoth() {
    std::vector<unsigned char> out;
    const unsigned char value = kPurgeBoth;
    command(kPurgeData, &value, 1, out);
    return out;
}

// The receiver takes a lone 0xFF as the start of a command, so a data byte 0xFF goes out as FF FF.
void ComPortTelnet::encodeData(unsigned char byte, std::vector<unsigned char>& out) {
    out.push_back(byte);
    if (byte == kIac)
        out.push_back(kIac);
}

// Frames one subnegotiation as IAC SB COM-PORT code value IAC SE. The value goes through
// encodeData() because an undoubled 0xFF in it would be read as the start of the closing IAC SE.
void ComPortTelnet::command(unsigned char code, const unsigned char* value, std::size_t length,
                            std::vector<unsigned char>& out) {
    out.insert(out.end(), {kIac, kSb, kOptionComPort, code});
    for (std::size_t i = 0; i < length; ++i)
        encodeData(value[i], out);
    out.insert(out.end(), {kIac, kSe});
}

// Appends only what changed since the previous call. When just the speed goes from 9600 to 115200,
// out gains FF FA 2C 01 00 01 C2 00 FF F0.
void ComPortTelnet::encodeSettings(const LineSettings& s, std::vector<unsigned char>& out) {
    const bool first = !m_sentAny;
    auto one = [&out](unsigned char code, unsigned char value) { command(code, &value, 1, out); };
    if (first)
        one(kSetControl, kControlNoFlowControl);
    if (first || s.baud != m_sent.baud) {
        const unsigned long baud = s.baud;
        // The speed travels as four bytes, highest first, whatever the host's own byte order:
        // 115200 is 00 01 C2 00.
        const unsigned char value[] = {(unsigned char)(baud >> 24), (unsigned char)(baud >> 16),
                                       (unsigned char)(baud >> 8), (unsigned char)baud};
        command(kSetBaudRate, value, sizeof value, out);
    }
    if (first || s.dataBits != m_sent.dataBits)
        one(kSetDataSize, (unsigned char)s.dataBits);
    if (first || s.parity != m_sent.parity)
        one(kSetParity, parityCode(s.parity));
    if (first || s.stopBits != m_sent.stopBits)
        one(kSetStopSize, s.stopBits == 2 ? 2 : 1);
    if (first || s.dtr != m_sent.dtr)
        one(kSetControl, s.dtr ? kControlDtrOn : kControlDtrOff);
    if (first || s.rts != m_sent.rts)
        one(kSetControl, s.rts ? kControlRtsOn : kControlRtsOff);
    // The settings count as sent once their bytes are in `out`. The caller must deliver them,
    // since a later call with the same settings produces nothing.
    m_sent = s;
    m_sentAny = true;
}

// The parser's place is kept in m_telnet and m_verb between calls, so a command may be split
// across reads at any byte. For example FF FD 2C goes from Data to Command to Option, and
// answerOption() then gets DO with option 44. Both output vectors are appended to, not cleared.
void ComPortTelnet::decode(const unsigned char* bytes, std::size_t count, std::vector<unsigned char>& data,
                           std::vector<unsigned char>& replies) {
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        switch (m_telnet) {
            case Telnet::Data:
                if (c == kIac)
                    m_telnet = Telnet::Command;
                else
                    data.push_back(c);
                break;
            case Telnet::Command:
                if (c == kIac) {
                    data.push_back(c);
                    m_telnet = Telnet::Data;
                } else if (c >= kWill && c <= kDont) {
                    m_verb = c;
                    m_telnet = Telnet::Option;
                } else {
                    // Only SB opens a longer sequence. Any other command ends with this byte, so
                    // the next one is data again.
                    m_telnet = c == kSb ? Telnet::Sub : Telnet::Data;
                }
                break;
            case Telnet::Option:
                answerOption(m_verb, c, replies);
                m_telnet = Telnet::Data;
                break;
            case Telnet::Sub:
                // The server's COM-PORT answers and notifications carry nothing the line needs.
                if (c == kIac)
                    m_telnet = Telnet::SubIac;
                break;
            case Telnet::SubIac:
                // Only IAC SE closes the subnegotiation. A doubled 0xFF inside it goes back to
                // Sub, so a value byte of 240 after it is not mistaken for the end.
                m_telnet = c == kSe ? Telnet::Data : Telnet::Sub;
                break;
        }
    }
}

// A closed connection is reported first, even when the option had already been accepted.
bool ComPortTelnet::negotiated(bool closed, std::string& error) const {
    if (closed) {
        error = "the connection closed during the telnet negotiation";
        return false;
    }
    if (m_state != State::Accepted) {
        error = m_state == State::Refused ? "the server refused the COM-PORT option"
                                          : "the server did not answer the COM-PORT option";
        return false;
    }
    return true;
}

// Answers one option request, or takes it as the reply to offer(). WONT and DONT get no reply, as
// they ask for nothing to be turned on.
void ComPortTelnet::answerOption(unsigned char verb, unsigned char option,
                                 std::vector<unsigned char>& replies) {
    if (option == kOptionComPort && (verb == kDo || verb == kDont)) {
        // Only the first answer to the offer counts; a later DO or DONT leaves the state alone.
        // Nothing is sent back, because the offer already said WILL.
        if (m_state == State::Offered)
            m_state = verb == kDo ? State::Accepted : State::Refused;
        return;
    }
    // Binary is left out of both the refusals and the acceptances below: offer() has already sent
    // WILL and DO for it, so the server's DO or WILL needs no further word.
    const bool ours = option == kOptionBinary || option == kOptionSuppressGoAhead;
    // Each bitset is indexed by the option number and marks a reply already given, which keeps a
    // repeated request from drawing a second one. WILL and DO are tracked apart, since each
    // direction of an option is agreed on its own.
    if (verb == kWill && !ours && !m_declinedWill[option]) {
        m_declinedWill[option] = true;
        replies.insert(replies.end(), {kIac, kDont, option});
    } else if (verb == kWill && option == kOptionSuppressGoAhead && !m_acceptedWill[option]) {
        m_acceptedWill[option] = true;
        replies.insert(replies.end(), {kIac, kDo, option});
    } else if (verb == kDo && !ours && !m_declinedDo[option]) {
        m_declinedDo[option] = true;
        replies.insert(replies.end(), {kIac, kWont, option});
    } else if (verb == kDo && option == kOptionSuppressGoAhead && !m_acceptedDo[option]) {
        m_acceptedDo[option] = true;
        replies.insert(replies.end(), {kIac, kWill, option});
    }
}

}  // namespace pc
