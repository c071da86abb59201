// The serving side of TCP on Windows, for ecfsim: one listening socket, one connection at a time,
// and the console's Ctrl-C and Ctrl-Break as a request to stop. Sockets travel as plain numbers so
// that the printer's side never sees a Windows header.
#ifndef PLATFORM_WINDOWS_TCP_SERVER_H
#define PLATFORM_WINDOWS_TCP_SERVER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace pc {
namespace tcpserver {

typedef std::intptr_t Socket;
constexpr Socket kNone = -1;

// From now on, Ctrl-C, Ctrl-Break and closing the console set the stop request.
void installStopRequest();
bool stopRequested();

// Listens on the numeric address `host` (IPv4 or IPv6; "localhost" is 127.0.0.1) and `port` (0:
// a free one). Only a loopback address unless `anyAddress`. `bound` gets "HOST:PORT" as bound.
Socket listenOn(const std::string& host, long port, bool anyAddress, std::string& bound, std::string& error);
// A connection that came within `waitMs`, or kNone.
Socket acceptWithin(Socket listener, int waitMs);
// Sends what the socket takes now: the count sent, 0 when it takes nothing now, -1 when the
// connection is gone.
long sendSome(Socket s, const unsigned char* bytes, std::size_t count);
// Reads what has come: the count, 0 when nothing has, -1 when the connection is gone.
long receiveSome(Socket s, unsigned char* bytes, std::size_t room);
// Waits up to `waitMs` for bytes (or the end) to come on the connection.
void waitReadable(Socket s, int waitMs);
void closeSocket(Socket s);

}  // namespace tcpserver
}  // namespace pc

#endif
