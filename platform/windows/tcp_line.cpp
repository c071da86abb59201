// The TCP serial server line (host_lines.h) on Windows, over Winsock: a raw byte stream, or with
// RFC 2217 the telnet COM-PORT option (telnet_comport.h), which carries the UART's settings to the
// remote port. Its readiness is the socket's network event (data or the connection's end), which
// the machine's wait watches.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "platform/host/host_lines.h"
#include "platform/pc/server_greeting.h"
#include "platform/pc/telnet_comport.h"
#include "platform/windows/stamped_line.h"

namespace pc {

namespace winline {
namespace {

constexpr Micros kTcpStreamingReadLimit = 8000;

// Applies to each address tried: a host with three silent addresses can hold the caller for about
// 15 seconds.
constexpr DWORD kConnectTimeoutMs = 5000;
// Bounds the whole exchange, not each wait within it.
constexpr ULONGLONG kNegotiationTimeoutMs = 3000;
// How long one send may wait for room before it leaves the rest to the next call.
constexpr int kBriefWaitMs = 20;

// The static initialiser calls WSAStartup once per process, on the first call. Later calls reuse
// its result, so a failure is final for the run.
bool startWinsock(std::string& error) {
    static int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (result != 0)
        error = "Winsock did not start: " + errorText(DWORD(result));
    return result == 0;
}

class WindowsTcpLine : public StampedLine {
  public:
    WindowsTcpLine(SOCKET s, const std::string& name, WSAEVENT event, bool comPort)
        : StampedLine(name, "connection"),
          m_socket(s),
          m_event(event),
          m_comPort(comPort),
          m_greeting(comPort),
          m_openedMs(GetTickCount64()) {}

    ~WindowsTcpLine() override {
        if (!m_dead) {
            // Gives queued output up to 200 ms to leave; what remains after that is dropped by
            // closeHost().
            flush(kBriefWaitMs * 10);
            closeHost();
        }
        // closeHost() leaves the event alone, so it is released here for live and dead lines
        // alike.
        WSACloseEvent(m_event);
    }

    // Offers the COM-PORT option and waits for the server's answer. Data that comes meanwhile is
    // kept for receive().
    bool negotiate(std::string& error) {
        const std::vector<unsigned char> offer = ComPortTelnet::offer();
        m_output.insert(m_output.end(), offer.begin(), offer.end());
        const ULONGLONG deadline = GetTickCount64() + kNegotiationTimeoutMs;
        while (!m_dead && m_telnet.state() == ComPortTelnet::State::Offered) {
            flush(kBriefWaitMs);
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline)
                break;
            WSAWaitForMultipleEvents(1, &m_event, FALSE, DWORD(deadline - now), FALSE);
            pollInput(0);
        }
        if (m_dead && m_greeting.refused((long long)(GetTickCount64() - m_openedMs), error))
            return false;
        return m_telnet.negotiated(m_dead, error);
    }

    void configure(const LineSettings& settings, Micros) override {
        noteSettings(settings);
        m_greeting.settings(settings);
        if (!m_comPort || m_dead)
            return;
        std::vector<unsigned char> commands;
        m_telnet.encodeSettings(settings, commands);
        m_output.insert(m_output.end(), commands.begin(), commands.end());
        flush(kBriefWaitMs);
    }

    void transmit(unsigned char byte, Micros) override {
        if (m_dead)
            return;
        if (m_comPort) {
            std::vector<unsigned char> encoded;
            // Telnet gives byte 255 a meaning of its own, so data cannot go into the stream
            // unencoded.
            ComPortTelnet::encodeData(byte, encoded);
            m_output.insert(m_output.end(), encoded.begin(), encoded.end());
        } else {
            m_output.push_back(byte);
        }
        // A byte that finds no room within the wait stays queued and goes out, in order, with a
        // later flush().
        flush(kBriefWaitMs);
    }

    // A serial server sends a segment every millisecond or two while a package streams; a
    // sender that starts with ten segments in its window is read well within it.
    Micros streamingReadLimit() const override { return kTcpStreamingReadLimit; }

    int descriptor() const override { return m_dead || holding() ? -1 : int(std::intptr_t(m_event)); }

    // A telnet server is asked to empty its buffers both ways before the run's first command,
    // once: it relays what comes later at once, and a server that empties its port while it reads
    // it may trip over its own read. Then what has come is dropped.
    void purge(Micros now) override {
        if (m_comPort && !m_dead && !m_serverPurged) {
            m_serverPurged = true;
            const std::vector<unsigned char> purge = ComPortTelnet::purgeBoth();
            m_output.insert(m_output.end(), purge.begin(), purge.end());
            flush(kBriefWaitMs);
        }
        StampedLine::purge(now);
    }

    std::string failureNote(bool closingLoss) const override {
        return m_greeting.note(closingLoss && m_dead);
    }

  protected:
    void readAvailable(Micros now, std::size_t room) override {
        WSANETWORKEVENTS events;
        if (WSAEnumNetworkEvents(m_socket, m_event, &events) != 0) {
            lose(errorText(DWORD(WSAGetLastError())));
            return;
        }
        char buffer[4096];
        while (room > 0) {
            const std::size_t want = std::min(room, sizeof buffer);
            const int got = recv(m_socket, buffer, int(want), 0);
            if (got > 0) {
                onInput(reinterpret_cast<unsigned char*>(buffer), std::size_t(got), now);
                if (m_dead)
                    return;
                room -= std::min(room, std::size_t(got));
                if (got < int(want))
                    break;
                continue;
            }
            if (got == 0) {
                lose("closed by the server");
                return;
            }
            const int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK)
                break;
            lose(errorText(DWORD(error)));
            return;
        }
        // Stopped at the bound, the server's last bytes are still to be read: the read that
        // finds the end after them tells the close.
        if ((events.lNetworkEvents & FD_CLOSE) && room > 0)
            lose("closed by the server");
    }

    void onInput(const unsigned char* bytes, std::size_t count, Micros now) override {
        m_greeting.read(bytes, count);
        if (!m_comPort) {
            if (m_greeting.speaksTelnet()) {
                refuse(ServerGreeting::telnetReason(m_name));
                return;
            }
            m_greeting.data(bytes, count);
            StampedLine::onInput(bytes, count, now);
            return;
        }
        std::vector<unsigned char> data, replies;
        m_telnet.decode(bytes, count, data, replies);
        m_greeting.data(data.data(), data.size());
        for (unsigned char byte : data)
            queueInput(byte);
        m_output.insert(m_output.end(), replies.begin(), replies.end());
    }

    // Runs at every look at the line, so it must not wait.
    void pumpOutput() override { flush(0); }

    bool refusedAtLoss(std::string& reason) const override {
        return m_greeting.refused((long long)(GetTickCount64() - m_openedMs), reason);
    }

    void closeHost() override {
        // Can run twice, when the destructor's flush() loses the line and the destructor then
        // calls it again; the invalid value makes the second run harmless.
        if (m_socket != INVALID_SOCKET)
            closesocket(m_socket);
        m_socket = INVALID_SOCKET;
        m_output.clear();
    }

  private:
    // Sends what the socket takes now, waiting up to `waitMs` in all for room.
    void flush(int waitMs) {
        // With waitMs 0 the deadline has already come, so the first WSAEWOULDBLOCK ends the call
        // without a wait.
        const ULONGLONG deadline = GetTickCount64() + ULONGLONG(waitMs);
        char chunk[512];
        while (!m_dead && !m_output.empty()) {
            std::size_t n = 0;
            // A deque is not contiguous, so send() needs a flat copy of its front.
            for (auto it = m_output.begin(); it != m_output.end() && n < sizeof chunk; ++it)
                chunk[n++] = char(*it);
            const int sent = send(m_socket, chunk, int(n), 0);
            if (sent > 0) {
                // Only what the socket accepted is removed: if 100 of 512 bytes went, the other
                // 412 lead the next chunk.
                m_output.erase(m_output.begin(), m_output.begin() + sent);
                continue;
            }
            const int error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK) {
                lose(errorText(DWORD(error)));
                return;
            }
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline)
                return;
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(m_socket, &writable);
            // Microseconds: 20 ms left becomes 20000.
            timeval timeout{0, long((deadline - now) * 1000)};
            // The result is not needed: after a time-out the loop tries send() once more and then
            // stops at the deadline check.
            select(0, nullptr, &writable, nullptr, &timeout);
        }
    }

    SOCKET m_socket;
    WSAEVENT m_event;
    const bool m_comPort;
    ComPortTelnet m_telnet;
    ServerGreeting m_greeting;
    const ULONGLONG m_openedMs;
    bool m_serverPurged = false;
    std::deque<unsigned char> m_output;
};

// Tries the resolved addresses in turn until one connects. The caller owns the returned socket,
// which is nonblocking.
SOCKET connectTo(const std::string& host, const std::string& port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (lookup != 0) {
        error = errorText(DWORD(lookup));
        return INVALID_SOCKET;
    }
    SOCKET s = INVALID_SOCKET;
    // Remains set even when an address then connects, so success is told by the returned socket
    // and not by an empty error.
    error = "no address";
    for (addrinfo* a = found; a && s == INVALID_SOCKET; a = a->ai_next) {
        SOCKET c = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (c == INVALID_SOCKET) {
            error = errorText(DWORD(WSAGetLastError()));
            continue;
        }
        u_long nonBlocking = 1;
        // Makes connect() return at once with WSAEWOULDBLOCK, so that select() can bound the wait.
        ioctlsocket(c, FIONBIO, &nonBlocking);
        int result = connect(c, a->ai_addr, int(a->ai_addrlen));
        if (result != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(c, &writable);
            // Winsock reports a failed connection attempt in the exception set, not the writable
            // one; without it a refusal would look like a time-out.
            FD_SET(c, &failed);
            timeval timeout{long(kConnectTimeoutMs / 1000), long(kConnectTimeoutMs % 1000) * 1000};
            const int ready = select(0, nullptr, &writable, &failed, &timeout);
            int soError = 0;
            int length = sizeof soError;
            // result is still nonzero from connect() here, so a time-out or a failed select()
            // leads to closesocket() below.
            if (ready == 0) {
                error = "timed out";
            } else if (ready > 0 &&
                       getsockopt(c, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) == 0) {
                result = soError == 0 && FD_ISSET(c, &writable) ? 0 : -1;
                if (result != 0)
                    error = errorText(DWORD(soError));
            }
        } else if (result != 0) {
            error = errorText(DWORD(WSAGetLastError()));
        }
        if (result == 0)
            s = c;
        else
            closesocket(c);
    }
    freeaddrinfo(found);
    if (s != INVALID_SOCKET) {
        // Each byte goes out as the UART sends it: acknowledgements are single bytes.
        const BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    return s;
}

}  // namespace
}  // namespace winline

std::unique_ptr<Line> openTcpLine(const std::string& host, const std::string& port, bool rfc2217,
                                  std::string& error) {
    if (!winline::startWinsock(error))
        return nullptr;
    const std::string name = (rfc2217 ? "rfc2217:" : "tcp:") + host + ":" + port;
    SOCKET s = winline::connectTo(host, port, error);
    if (s == INVALID_SOCKET)
        return nullptr;
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT || WSAEventSelect(s, event, FD_READ | FD_CLOSE) != 0) {
        // Read before closesocket(), which may replace the last error.
        error = winline::errorText(DWORD(WSAGetLastError()));
        closesocket(s);
        if (event != WSA_INVALID_EVENT)
            WSACloseEvent(event);
        return nullptr;
    }
    // The line now owns socket and event, so a failed negotiation releases both through its
    // destructor.
    auto line = std::make_unique<winline::WindowsTcpLine>(s, name, event, rfc2217);
    if (rfc2217 && !line->negotiate(error))
        return nullptr;
    // Comes after the negotiation so that a connection lost during it only fails the opening,
    // without a message or a request to end the run.
    line->inService();
    return line;
}

}  // namespace pc
