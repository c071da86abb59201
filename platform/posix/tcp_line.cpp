// The TCP serial server line (host_lines.h): a raw byte stream, or the telnet COM-PORT option.
//
// With the COM-PORT option the line is a small telnet client. At open it offers WILL COM-PORT and
// asks for binary both ways, and waits for the server's answer to COM-PORT; from then on every
// change of the UART's settings goes to the server as SET-BAUDRATE, SET-DATASIZE, SET-PARITY,
// SET-STOPSIZE and SET-CONTROL subnegotiations, ahead of the data that follows it. Data 0xFF is
// doubled on the way out and undoubled on the way in. The receiver's telnet states:
//
//   Data --IAC--> Command --IAC--> Data (one data byte 0xFF)
//                 Command --WILL/WONT/DO/DONT--> Option --option--> Data (answered or dropped)
//                 Command --SB--> Sub --IAC--> SubIac --SE--> Data (subnegotiation dropped)
//                                               SubIac --other--> Sub
//                 Command --anything else--> Data (NOP, GA, AYT, ... dropped)
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/host_lines.h"
#include "platform/posix/host_serial_line_detail.h"

namespace pc {
namespace hostline {

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kNegotiationTimeoutMs = 3000;
constexpr int kBriefWaitMs = 20;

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
};
enum : unsigned char {
    kControlNoFlowControl = 1,
    kControlDtrOn = 8,
    kControlDtrOff = 9,
    kControlRtsOn = 11,
    kControlRtsOff = 12,
};

long long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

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

class TcpLine : public DescriptorLine {
  public:
    TcpLine(int fd, const std::string& name, bool comPort)
        : DescriptorLine(fd, name, "connection"), m_comPort(comPort) {}

    ~TcpLine() override {
        if (m_fd >= 0)
            flushOutput(kBriefWaitMs * 10);
    }

    // Offers the COM-PORT option and waits for the server's answer. Data that comes meanwhile
    // is kept for receive().
    bool negotiate(std::string& error) {
        const unsigned char offer[] = {kIac, kWill, kOptionComPort, kIac, kWill, kOptionBinary,
                                       kIac, kDo,   kOptionBinary};
        queueOutput(offer, sizeof offer);
        const long long deadline = monotonicMs() + kNegotiationTimeoutMs;
        // A server that floods data ahead of its answer fills the line's bound: the answer then
        // cannot be read, and the option counts as not answered.
        while (!m_dead && !holding() && m_comPortState == ComPortState::Offered) {
            flushOutput(kBriefWaitMs);
            const long long left = deadline - monotonicMs();
            if (left <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(left)) > 0)
                pollInput(0);
        }
        if (m_dead) {
            error = "the connection closed during the telnet negotiation";
            return false;
        }
        if (m_comPortState != ComPortState::Accepted) {
            error = m_comPortState == ComPortState::Refused ? "the server refused the COM-PORT option"
                                                            : "the server did not answer the COM-PORT option";
            return false;
        }
        return true;
    }

    void configure(const LineSettings& settings, Micros) override {
        noteSettings(settings);
        if (!m_comPort || m_dead)
            return;
        sendSettings(settings);
        flushOutput(kBriefWaitMs);
    }

    void transmit(unsigned char byte, Micros) override {
        if (m_dead)
            return;
        if (m_comPort && byte == kIac) {
            const unsigned char doubled[] = {kIac, kIac};
            queueOutput(doubled, 2);
        } else {
            queueOutput(&byte, 1);
        }
        flushOutput(kBriefWaitMs);
    }

  protected:
    long writeSome(const unsigned char* bytes, std::size_t count) override {
        return ::send(m_fd, bytes, count, MSG_NOSIGNAL);
    }

    void onInput(const unsigned char* bytes, std::size_t count, Micros now) override {
        if (!m_comPort) {
            DescriptorLine::onInput(bytes, count, now);
            return;
        }
        for (std::size_t i = 0; i < count; ++i)
            receiveTelnet(bytes[i], now);
    }

  private:
    enum class TelnetState { Data, Command, Option, Sub, SubIac };
    enum class ComPortState { Offered, Accepted, Refused };

    void receiveTelnet(unsigned char c, Micros now) {
        switch (m_telnet) {
            case TelnetState::Data:
                if (c == kIac)
                    m_telnet = TelnetState::Command;
                else
                    queueInput(c, now);
                break;
            case TelnetState::Command:
                if (c == kIac) {
                    queueInput(c, now);
                    m_telnet = TelnetState::Data;
                } else if (c >= kWill && c <= kDont) {
                    m_verb = c;
                    m_telnet = TelnetState::Option;
                } else if (c == kSb) {
                    m_telnet = TelnetState::Sub;
                } else {
                    m_telnet = TelnetState::Data;
                }
                break;
            case TelnetState::Option:
                answerOption(m_verb, c);
                m_telnet = TelnetState::Data;
                break;
            case TelnetState::Sub:
                // The server's COM-PORT answers and notifications carry nothing the line needs.
                if (c == kIac)
                    m_telnet = TelnetState::SubIac;
                break;
            case TelnetState::SubIac:
                m_telnet = c == kSe ? TelnetState::Data : TelnetState::Sub;
                break;
        }
    }

    // The server's WILL/WONT/DO/DONT. What we asked for is acknowledged silently; any other offer
    // or request is declined, once per option, so two peers never loop.
    void answerOption(unsigned char verb, unsigned char option) {
        if (option == kOptionComPort && (verb == kDo || verb == kDont)) {
            if (m_comPortState == ComPortState::Offered)
                m_comPortState = verb == kDo ? ComPortState::Accepted : ComPortState::Refused;
            return;
        }
        const bool ours = option == kOptionBinary || option == kOptionSuppressGoAhead;
        if (verb == kWill && !ours && !m_declinedWill[option]) {
            m_declinedWill[option] = true;
            const unsigned char reply[] = {kIac, kDont, option};
            queueOutput(reply, sizeof reply);
        } else if (verb == kWill && option == kOptionSuppressGoAhead && !m_acceptedWill[option]) {
            m_acceptedWill[option] = true;
            const unsigned char reply[] = {kIac, kDo, option};
            queueOutput(reply, sizeof reply);
        } else if (verb == kDo && !ours && !m_declinedDo[option]) {
            m_declinedDo[option] = true;
            const unsigned char reply[] = {kIac, kWont, option};
            queueOutput(reply, sizeof reply);
        } else if (verb == kDo && option == kOptionSuppressGoAhead && !m_acceptedDo[option]) {
            m_acceptedDo[option] = true;
            const unsigned char reply[] = {kIac, kWill, option};
            queueOutput(reply, sizeof reply);
        }
    }

    void sendCommand(unsigned char command, const unsigned char* value, std::size_t length) {
        std::vector<unsigned char> sub{kIac, kSb, kOptionComPort, command};
        for (std::size_t i = 0; i < length; ++i) {
            sub.push_back(value[i]);
            if (value[i] == kIac)
                sub.push_back(kIac);
        }
        sub.push_back(kIac);
        sub.push_back(kSe);
        queueOutput(sub.data(), sub.size());
    }

    void sendCommand(unsigned char command, unsigned char value) { sendCommand(command, &value, 1); }

    // Sends what differs from what the server was last told; everything the first time.
    void sendSettings(const LineSettings& s) {
        const bool first = !m_sentAny;
        if (first)
            sendCommand(kSetControl, kControlNoFlowControl);
        if (first || s.baud != m_sent.baud) {
            const unsigned long baud = s.baud;
            const unsigned char value[] = {(unsigned char)(baud >> 24), (unsigned char)(baud >> 16),
                                           (unsigned char)(baud >> 8), (unsigned char)baud};
            sendCommand(kSetBaudRate, value, sizeof value);
        }
        if (first || s.dataBits != m_sent.dataBits)
            sendCommand(kSetDataSize, (unsigned char)s.dataBits);
        if (first || s.parity != m_sent.parity)
            sendCommand(kSetParity, parityCode(s.parity));
        if (first || s.stopBits != m_sent.stopBits)
            sendCommand(kSetStopSize, s.stopBits == 2 ? 2 : 1);
        if (first || s.dtr != m_sent.dtr)
            sendCommand(kSetControl, s.dtr ? kControlDtrOn : kControlDtrOff);
        if (first || s.rts != m_sent.rts)
            sendCommand(kSetControl, s.rts ? kControlRtsOn : kControlRtsOff);
        m_sent = s;
        m_sentAny = true;
    }

    const bool m_comPort;
    TelnetState m_telnet = TelnetState::Data;
    unsigned char m_verb = 0;
    ComPortState m_comPortState = ComPortState::Offered;
    std::bitset<256> m_declinedWill, m_declinedDo, m_acceptedWill, m_acceptedDo;
    LineSettings m_sent;
    bool m_sentAny = false;
};

// A connected, non-blocking socket to host:port, or -1 with the reason in `error`.
int connectTo(const std::string& host, const std::string& port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is a checked decimal number (wiring.cpp), never a service name.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (lookup != 0) {
        error = lookup == EAI_NONAME || lookup == EAI_NODATA ? "no such host: " + host
                : lookup == EAI_AGAIN ? "the name of host " + host + " cannot be looked up now"
                                      : gai_strerror(lookup);
        return -1;
    }
    const long long deadline = monotonicMs() + kConnectTimeoutMs;
    int fd = -1;
    error = "no address";
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            error = std::strerror(errno);
            continue;
        }
        int result = ::connect(s, a->ai_addr, a->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            int ready;
            do {
                const long long left = deadline - monotonicMs();
                ready = left > 0 ? ::poll(&p, 1, int(left)) : 0;
            } while (ready < 0 && errno == EINTR);
            int soError = 0;
            socklen_t length = sizeof soError;
            if (ready == 0) {
                errno = ETIMEDOUT;
            } else if (ready > 0 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &length) == 0) {
                errno = soError;
                result = soError == 0 ? 0 : -1;
            }
        }
        if (result == 0) {
            fd = s;
        } else {
            error = std::strerror(errno);
            ::close(s);
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        // Each byte goes out as the UART sends it: acknowledgements are single bytes.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

}  // namespace
}  // namespace hostline

std::unique_ptr<Line> openTcpLine(const std::string& host, const std::string& port, bool rfc2217,
                                  std::string& error) {
    const std::string name = (rfc2217 ? "rfc2217:" : "tcp:") + host + ":" + port;
    const int fd = hostline::connectTo(host, port, error);
    if (fd < 0)
        return nullptr;
    auto line = std::make_unique<hostline::TcpLine>(fd, name, rfc2217);
    if (rfc2217 && !line->negotiate(error))
        return nullptr;
    line->inService();
    return line;
}

}  // namespace pc
