// ecfsim on Windows: the simulated fiscal printer in real time on a TCP port (Windows has no
// pseudo-terminals to offer).
//
//   ecfsim --tcp HOST:PORT [--any-address] [--description FILE] [--pace | --burst] [--log FILE]
//       serves one connection at a time, raw; only on a loopback address unless --any-address;
//       prints "listening on HOST:PORT" (PORT 0 picks a free one)
//
// As on Linux, the transport does not carry the line speed: the printer's 9600/115200 switch is
// taken as made by both ends, and bytes go out one character time apart unless --burst is given.
// Ends cleanly on Ctrl-C and Ctrl-Break.
#include <cstdio>

#include "platform/host/server.h"
#include "sim/ecfsim_options.h"
#include "sim/ecfsim_serve.h"
#include "sim/printer.h"

namespace {

namespace server = pc::tcpserver;

void usage() {
    std::printf(
        "usage: ecfsim --tcp HOST:PORT [--any-address] [--description FILE] [--pace | --burst] [--log FILE]\n"
        "Bytes are paced at the line's speed (--pace, the default) unless --burst is given.\n");
}

}  // namespace

int main(int argc, char** argv) {
    sim::EcfsimOptions options;
    sim::PrinterDescription description;
    std::FILE* log = nullptr;
    int status = 0;
    if (!sim::startEcfsim(argc, argv, "--pty: Windows has no pseudo-terminals; use --tcp HOST:PORT", usage,
                          options, description, log, status))
        return status;
    server::installStopRequest();
    sim::Printer printer(description);
    sim::setUpPrinter(printer, options, log);
    const int rc = sim::serveTcp(printer, options.tcp, options.anyAddress);
    if (log)
        std::fclose(log);
    return rc;
}
