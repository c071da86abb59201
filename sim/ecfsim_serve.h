// ecfsim's serving loops, the same on every host: the printer on one connection (a TCP client or a
// pseudo-terminal's master side) in real time, and a TCP listener that serves one client at a time.
#ifndef SIM_ECFSIM_SERVE_H
#define SIM_ECFSIM_SERVE_H

#include <string>

#include "platform/host/server.h"
#include "sim/printer.h"

namespace sim {

// Runs the printer on `connection` until the peer goes away (false) or the user asks to stop
// (true). A pseudo-terminal whose slave is closed reports a hang-up; `keepOnHangup` waits for it to
// be reopened, and what the printer sends meanwhile is lost.
bool servePrinter(Printer& printer, pc::tcpserver::Socket connection, bool keepOnHangup);

// Listens on `address` (HOST:PORT) and serves one client at a time until the user asks to stop,
// after "listening on HOST:PORT" on stdout. The exit status: 0, or ecfsimFail's when it cannot
// listen.
int serveTcp(Printer& printer, const std::string& address, bool anyAddress);

// ecfsim's main on every host: reads the command line (startEcfsim: `ptyRefusal` and `usage` are
// the host's), installs the stop request, sets the printer up, and serves it on a pseudo-terminal
// through `servePty` (null where the host has none) or on TCP. The exit status.
typedef int (*PtyServe)(Printer& printer);
int runEcfsim(int argc, char** argv, const char* ptyRefusal, void (*usage)(), PtyServe servePty);

}  // namespace sim

#endif
