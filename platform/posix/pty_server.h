// The serving side of a pseudo-terminal on a POSIX host, for ecfsim: the master side, raw and
// non-blocking, served through the connection calls of server.h. The slave side is not held open:
// while no program has it open the master reports a hang-up, and what is sent then is lost instead
// of waiting in the slave for the next program.
#ifndef PLATFORM_POSIX_PTY_SERVER_H
#define PLATFORM_POSIX_PTY_SERVER_H

#include <string>

#include "platform/host/server.h"

namespace pc {
namespace tcpserver {

// Opens a pseudo-terminal: its master side, with the path of its slave side (the port to open) in
// `path`; kNone with the user's line in `error` when it cannot be opened.
Socket openPty(std::string& path, std::string& error);

// Makes the descriptor non-blocking.
bool setNonBlocking(int fd);

}  // namespace tcpserver
}  // namespace pc

#endif
