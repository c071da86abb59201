// The TCP serial server line (host_lines.h): a raw byte stream, or with RFC 2217 the telnet
// COM-PORT option (telnet_comport.h), which carries the UART's settings to the remote port. At
// open the line offers the option and waits for the server's answer; from then on every change of
// the UART's settings goes to the server ahead of the data that follows it.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/host/host_lines.h"
#include "platform/pc/server_greeting.h"
#include "platform/pc/telnet_comport.h"
#include "platform/posix/descriptor_line.h"

namespace pc {
namespace hostline {

namespace {

constexpr Micros kTcpStreamingReadLimit = 8000;

constexpr int kConnectTimeoutMs = 5000;
constexpr int kNegotiationTimeoutMs = 3000;
constexpr int kBriefWaitMs = 20;

long long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

class TcpLine : public DescriptorLine {
  public:
    TcpLine(int fd, const std::string& name, bool comPort)
        : DescriptorLine(fd, name, "connection"),
          m_comPort(comPort),
          m_greeting(comPort),
          m_openedMs(monotonicMs()) {}

    ~TcpLine() override {
        if (m_fd >= 0)
            flushOutput(kBriefWaitMs * 10);
    }

    // Offers the COM-PORT option and waits for the server's answer. Data that comes meanwhile
    // is kept for receive().
    bool negotiate(std::string& error) {
        queue(ComPortTelnet::offer());
        const long long deadline = monotonicMs() + kNegotiationTimeoutMs;
        // A server that floods data ahead of its answer fills the line's bound: the answer then
        // cannot be read, and the option counts as not answered.
        while (!m_dead && !holding() && m_telnet.state() == ComPortTelnet::State::Offered) {
            flushOutput(kBriefWaitMs);
            const long long left = deadline - monotonicMs();
            if (left <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(left)) > 0)
                pollInput(0);
        }
        if (m_dead && m_greeting.refused(monotonicMs() - m_openedMs, error))
            return false;
        return m_telnet.negotiated(m_dead, error);
    }

    // A serial server sends a segment every millisecond or two while a package streams; a
    // sender that starts with ten segments in its window is read well within it.
    Micros streamingReadLimit() const override { return kTcpStreamingReadLimit; }

    void configure(const LineSettings& settings, Micros) override {
        noteSettings(settings);
        m_greeting.settings(settings);
        if (!m_comPort || m_dead)
            return;
        std::vector<unsigned char> commands;
        m_telnet.encodeSettings(settings, commands);
        queue(commands);
        flushOutput(kBriefWaitMs);
    }

    void transmit(unsigned char byte, Micros) override {
        if (m_dead)
            return;
        if (m_comPort) {
            std::vector<unsigned char> encoded;
            ComPortTelnet::encodeData(byte, encoded);
            queue(encoded);
        } else {
            queueOutput(&byte, 1);
        }
        flushOutput(kBriefWaitMs);
    }

    // A telnet server is asked to empty its buffers both ways before the run's first command,
    // once: it relays what comes later at once, and a server that empties its port while it reads
    // it may trip over its own read. Then what has come is dropped.
    void purge(Micros now) override {
        if (m_comPort && !m_dead && !m_serverPurged) {
            m_serverPurged = true;
            queue(ComPortTelnet::purgeBoth());
            flushOutput(kBriefWaitMs);
        }
        DescriptorLine::purge(now);
    }

  protected:
    long writeSome(const unsigned char* bytes, std::size_t count) override {
        return ::send(m_fd, bytes, count, MSG_NOSIGNAL);
    }

    void onInput(const unsigned char* bytes, std::size_t count, Micros now) override {
        m_greeting.read(bytes, count);
        if (!m_comPort) {
            if (m_greeting.speaksTelnet()) {
                refuse(ServerGreeting::telnetReason(m_name));
                return;
            }
            m_greeting.data(bytes, count);
            DescriptorLine::onInput(bytes, count, now);
            return;
        }
        std::vector<unsigned char> data, replies;
        m_telnet.decode(bytes, count, data, replies);
        m_greeting.data(data.data(), data.size());
        for (unsigned char byte : data)
            queueInput(byte);
        queue(replies);
    }

    bool refusedAtLoss(std::string& reason) const override {
        return m_greeting.refused(monotonicMs() - m_openedMs, reason);
    }

  public:
    std::string failureNote(bool closingLoss) const override {
        return m_greeting.note(closingLoss && m_dead);
    }

  protected:
  private:
    void queue(const std::vector<unsigned char>& bytes) {
        if (!bytes.empty())
            queueOutput(bytes.data(), bytes.size());
    }

    const bool m_comPort;
    ComPortTelnet m_telnet;
    ServerGreeting m_greeting;
    const long long m_openedMs;
    bool m_serverPurged = false;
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
