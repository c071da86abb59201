// The serving side of TCP on Windows (server.h), over Winsock.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/host/server.h"

namespace pc {
namespace tcpserver {

namespace {

// Written by the console handler's thread and read through stopRequested(). Nothing here resets
// it, so a request stays in force.
volatile LONG g_stop = 0;

// Windows calls this on a thread of its own, so it does no more than set the flag. Returning TRUE
// marks the event as handled; otherwise the default handler would end the process on Ctrl-C.
BOOL WINAPI onConsoleEvent(DWORD) {
    InterlockedExchange(&g_stop, 1);
    return TRUE;
}

std::string socketError() {
    return "Winsock error " + std::to_string(WSAGetLastError());
}

}  // namespace

void installStopRequest() {
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopRequested() {
    return g_stop != 0;
}

namespace {

Socket listenOnHost(const std::string& hostName, long port, bool anyAddress, std::string& bound,
                    std::string& error) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        error = "Winsock did not start";
        return kNone;
    }
    std::string host = hostName == "localhost" ? "127.0.0.1" : hostName;
    sockaddr_storage storage{};
    int length = 0;
    bool loopback = false;
    int family = AF_INET;
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(u_short(port));
        length = sizeof *v4;
        loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(u_short(port));
        length = sizeof *v6;
        loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    } else {
        error = "expected a numeric IPv4 or IPv6 address or localhost";
        return kNone;
    }
    if (!loopback && !anyAddress) {
        error =
            "refusing to listen on " + host + ", which is not a loopback address (--any-address allows it)";
        return kNone;
    }
    const SOCKET listener = socket(family, SOCK_STREAM, 0);
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        listen(listener, 1) != 0) {
        error = "cannot listen: " + socketError();
        if (listener != INVALID_SOCKET)
            closesocket(listener);
        return kNone;
    }
    getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length);
    bound = host + ":" + std::to_string(ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port));
    return Socket(listener);
}

}  // namespace

Socket listenOn(const std::string& address, const std::string& host, long port, bool anyAddress,
                std::string& bound, std::string& error) {
    const Socket listener = listenOnHost(host, port, anyAddress, bound, error);
    if (listener == kNone)
        error = "bad address " + address + ": " + error;
    return listener;
}

Socket acceptWithin(Socket listener, int waitMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(SOCKET(listener), &readable);
    // Split into seconds and microseconds: 1500 ms becomes 1 and 500000.
    timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
    // Covers both a time-out (0) and an error (negative); the caller sees kNone for either.
    if (select(0, &readable, nullptr, nullptr, &timeout) <= 0)
        return kNone;
    const SOCKET connection = accept(SOCKET(listener), nullptr, nullptr);
    if (connection == INVALID_SOCKET)
        return kNone;
    // sendSome() and receiveSome() need this to return 0 instead of waiting when the socket is not
    // ready.
    u_long nonBlocking = 1;
    ioctlsocket(connection, FIONBIO, &nonBlocking);
    // Small writes go out at once, as bytes leave a UART.
    const BOOL on = TRUE;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return Socket(connection);
}

long sendSome(Socket s, const unsigned char* bytes, std::size_t count) {
    const int n = send(SOCKET(s), reinterpret_cast<const char*>(bytes), int(count), 0);
    if (n >= 0)
        return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

long receiveSome(Socket s, unsigned char* bytes, std::size_t room) {
    const int n = recv(SOCKET(s), reinterpret_cast<char*>(bytes), int(room), 0);
    if (n > 0)
        return n;
    // recv() gives 0 when the peer has closed in order, which must become -1 because 0 here means
    // that nothing has come yet.
    if (n == 0)
        return -1;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

Readiness waitFor(Socket s, int waitMs, bool wantRoom) {
    // With bytes waiting to go out the loop does not wait: it sends again at once.
    if (!wantRoom) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(SOCKET(s), &readable);
        timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
        select(0, &readable, nullptr, nullptr, &timeout);
    }
    return Readiness::Bytes;
}

void pause(int ms) {
    Sleep(DWORD(ms));
}

void closeSocket(Socket s) {
    // Accepts kNone, so a caller may pass on the result of a failed listenOn() or acceptWithin().
    if (s != kNone)
        closesocket(SOCKET(s));
}

}  // namespace tcpserver
}  // namespace pc
