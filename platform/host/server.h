// The serving side of a line, for ecfsim: a TCP listener that serves one connection at a time, the
// connection's bytes each way, and the user's request to stop (POSIX: SIGINT, SIGTERM; Windows:
// Ctrl-C, Ctrl-Break, closing the console). Each host implements it in its tcp_server.cpp; a POSIX
// host also serves a pseudo-terminal (posix/pty_server.h) through the same connection calls.
// Connections travel as plain numbers so that the printer's side never sees a host header.
#ifndef PLATFORM_HOST_SERVER_H
#define PLATFORM_HOST_SERVER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace pc {
namespace tcpserver {

typedef std::intptr_t Socket;
constexpr Socket kNone = -1;

// From now on, the host's requests to stop set the stop request.
void installStopRequest();
bool stopRequested();

// Listens on the numeric address `host` (IPv4 or IPv6; "localhost" is 127.0.0.1) and `port` (0:
// a free one), from the listen address `address` as the user gave it. Only a loopback address
// unless `anyAddress`. `bound` gets "HOST:PORT" as bound; `error` the user's whole line otherwise.
Socket listenOn(const std::string& address, const std::string& host, long port, bool anyAddress,
                std::string& bound, std::string& error);
// A connection that came within `waitMs`, made non-blocking with its small writes sent at once,
// or kNone.
Socket acceptWithin(Socket listener, int waitMs);

// Sends what the connection takes now: the count sent, 0 when it takes nothing now, -1 when the
// connection is gone.
long sendSome(Socket s, const unsigned char* bytes, std::size_t count);
// Reads what has come: the count, 0 when nothing has, -1 when the connection is gone.
long receiveSome(Socket s, unsigned char* bytes, std::size_t room);

// What a wait on a connection found.
enum class Readiness {
    Interrupted,  // the wait was cut short (a signal): nothing is known
    Nothing,      // the time ran out, or only room to send came
    Bytes,        // bytes may be read (or the end of the connection)
    HungUp,       // the other end is gone for now (a pseudo-terminal's slave closed)
    Broken,       // the connection reports an error
    Failed,       // the wait itself failed
};
// Waits up to `waitMs` for bytes (or the end) to come on the connection, and with `wantRoom` for
// room to send as well. A host that cannot tell more says Bytes after the wait.
Readiness waitFor(Socket s, int waitMs, bool wantRoom);
// Sleeps `ms` milliseconds: a connection that hung up is looked at again after it.
void pause(int ms);
void closeSocket(Socket s);

}  // namespace tcpserver
}  // namespace pc

#endif
