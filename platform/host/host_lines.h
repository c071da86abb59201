// The lines that reach outside the process: a host serial device and a TCP serial server.
//
// Both run on the real clock: their bytes carry the time they were read, and their waitable
// (Line::descriptor()) is what the real clock waits on while the line is idle. A line whose device
// disappears (a USB adapter pulled out, a server that closes the connection) goes dead: it is
// closed at once, says so once on stderr, from then on neither sends nor receives, and asks for the
// run to end (end_requests.h), since nothing comes back on it.
#ifndef PLATFORM_HOST_LINES_H
#define PLATFORM_HOST_LINES_H

#include <memory>
#include <string>

#include "platform/host/line.h"

namespace pc {

// A host serial device (/dev/ttyUSB0, /dev/pts/7, COM3): opened without becoming the process's
// terminal, with an exclusive lock on the port (no other program may open it while the run has
// it), raw, with every setting of the device given explicitly and read back; the settings found
// are restored when the line is destroyed. Refuses the active system console. Null, with the
// reason in `error`, when it cannot be opened.
std::unique_ptr<Line> openHostSerialLine(const std::string& path, std::string& error);

// A TCP serial server at host:port: a raw byte stream, or with `rfc2217` the telnet COM-PORT
// option, which carries the UART's speed and format to the remote port (data 0xFF doubled).
std::unique_ptr<Line> openTcpLine(const std::string& host, const std::string& port, bool rfc2217,
                                  std::string& error);

namespace host {

// The wiring of COM port `com` (1..4) when its TAVRIN_COMn is unset: the PC's own port as the
// host names it.
std::string defaultWiring(int com);

}  // namespace host
}  // namespace pc

#endif
