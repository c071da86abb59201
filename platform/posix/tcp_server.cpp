// The serving side of TCP on a POSIX host (server.h), and the connection calls that a
// pseudo-terminal's master side (pty_server.h) is served through as well.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/server.h"
#include "platform/posix/pty_server.h"

namespace pc {
namespace tcpserver {

namespace {

// Opens a listening stream socket, accepts a connection on it and moves bytes over the descriptor
// without blocking. A connection runs from listenOn through acceptWithin to waitFor, sendSome and
// receiveSome, and ends with closeSocket. Both transfer calls return 0 when nothing can move now
// and -1 when the connection has ended or failed. The stop flag is the one piece of shared state:
// the signal handler sets it and stopRequested reads it.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}

}  // namespace

bool setNonBlocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void installStopRequest() {
    struct sigaction action {};
    // SA_RESTART is not set: a signal ends a poll() with EINTR, waitFor reports Interrupted, and
    // its caller can then look at stopRequested().
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, a write to a peer that has gone fails with EPIPE, which sendSome turns
    // into -1, instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() {
    return g_stop != 0;
}

Socket listenOn(const std::string& address, const std::string& hostName, long port, bool anyAddress,
                std::string& bound, std::string& error) {
    std::string host = hostName;
    // "localhost" as it is written, not in the brackets of an IPv6 address.
    if (host == "localhost" && address.front() != '[') {
        host = "127.0.0.1";
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool loopback = false;
    int family = AF_INET;
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton takes numeric text only, so no name lookup happens here.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
        loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
        loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    } else {
        error = "bad address " + address + ": expected a numeric IPv4 or IPv6 address or localhost";
        return kNone;
    }
    if (!loopback && !anyAddress) {
        error =
            "refusing to listen on " + host + ", which is not a loopback address (--any-address allows it)";
        return kNone;
    }
    const int listener = socket(family, SOCK_STREAM, 0);
    const int yes = 1;
    // SO_REUSEADDR has to precede bind(): it lets a restarted server take its port again while old
    // connections are still in TIME_WAIT.
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(listener, 1) != 0) {
        error = "cannot listen on " + address + ": " + std::strerror(errno);
        return kNone;
    }
    // For port 0 the system picks a free one, so the number reported in `bound` is read back from
    // the socket.
    getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length);
    const unsigned actualPort = ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
    bound = host + ":" + std::to_string(actualPort);
    return listener;
}

Socket acceptWithin(Socket listener, int waitMs) {
    pollfd p{int(listener), POLLIN, 0};
    // A timeout and an interrupted or failed poll all give kNone, so the caller cannot tell them
    // apart.
    if (poll(&p, 1, waitMs) <= 0) {
        return kNone;
    }
    const int connection = accept(int(listener), nullptr, nullptr);
    if (connection < 0) {
        return kNone;
    }
    setNonBlocking(connection);
    // Small writes go out at once, as bytes leave a UART; Nagle's algorithm would hold the
    // last bytes of a package back until the host's delayed acknowledgement.
    const int on = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connection;
}

long sendSome(Socket s, const unsigned char* bytes, std::size_t count) {
    const ssize_t n = write(int(s), bytes, count);
    if (n >= 0) {
        return long(n);
    }
    // A pseudo-terminal whose slave is closed takes nothing (EIO) until it is opened again.
    return errno == EAGAIN || errno == EINTR || errno == EIO ? 0 : -1;
}

long receiveSome(Socket s, unsigned char* bytes, std::size_t room) {
    // A read of 0 bytes is the end of the stream and gives -1, so `room` must be above 0.
    const ssize_t n = read(int(s), bytes, room);
    if (n > 0) {
        return long(n);
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
}

Readiness waitFor(Socket s, int waitMs, bool wantRoom) {
    pollfd p{int(s), static_cast<short>(POLLIN | (wantRoom ? POLLOUT : 0)), 0};
    const int r = poll(&p, 1, waitMs);
    if (r < 0) {
        return errno == EINTR ? Readiness::Interrupted : Readiness::Failed;
    }
    if (r == 0) {
        return Readiness::Nothing;
    }
    // Input is tested before a hang-up, so bytes the peer sent before leaving are still read. Room
    // to write alone comes back as Nothing.
    if (p.revents & POLLIN) {
        return Readiness::Bytes;
    }
    if (p.revents & POLLHUP) {
        return Readiness::HungUp;
    }
    return p.revents & POLLERR ? Readiness::Broken : Readiness::Nothing;
}

void pause(int ms) {
    usleep(useconds_t(ms) * 1000);
}

void closeSocket(Socket s) {
    if (s != kNone) {
        close(int(s));
    }
}

}  // namespace tcpserver
}  // namespace pc
