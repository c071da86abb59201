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
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/tcp_server.h"
#include "sim/ecfsim_options.h"
#include "sim/printer.h"
#include "sim/serve_wait.h"

namespace {

namespace server = pc::tcpserver;

using sim::ecfsimFail;
using sim::realNow;

void usage() {
    std::printf(
        "usage: ecfsim --tcp HOST:PORT [--any-address] [--description FILE] [--pace | --burst] [--log FILE]\n"
        "Bytes are paced at the line's speed (--pace, the default) unless --burst is given.\n");
}

// Runs the printer on the connection until the peer goes away or a console event asks to stop.
void serve(sim::Printer& printer, server::Socket s) {
    std::vector<unsigned char> out;
    while (!server::stopRequested()) {
        const sim::Micros t = realNow();
        sim::Outgoing o;
        while (printer.takeOutput(t, o))
            out.push_back(o.byte);
        if (!out.empty()) {
            const long n = server::sendSome(s, out.data(), out.size());
            if (n < 0)
                return;
            out.erase(out.begin(), out.begin() + n);
        }
        const sim::Micros next = std::min(printer.nextDeadline(), printer.nextOutput());
        const int timeoutMs = sim::serveWaitMs(next, realNow, 200);
        if (out.empty())
            server::waitReadable(s, timeoutMs);
        unsigned char buffer[4096];
        for (;;) {
            const long n = server::receiveSome(s, buffer, sizeof buffer);
            if (n < 0)
                return;
            if (n == 0)
                break;
            const sim::Micros at = realNow();
            for (long i = 0; i < n; ++i)
                printer.receive(buffer[i], at);
        }
    }
}

int runTcp(sim::Printer& printer, const std::string& address, bool anyAddress) {
    std::string host, error;
    long port = 0;
    if (!sim::splitListenAddress(address, host, port, error))
        return ecfsimFail(error);
    std::string bound;
    const server::Socket listener = server::listenOn(host, port, anyAddress, bound, error);
    if (listener == server::kNone)
        return ecfsimFail("bad address " + address + ": " + error);
    std::printf("listening on %s\n", bound.c_str());
    std::fflush(stdout);
    while (!server::stopRequested()) {
        const server::Socket connection = server::acceptWithin(listener, 200);
        if (connection == server::kNone)
            continue;
        serve(printer, connection);
        server::closeSocket(connection);
    }
    server::closeSocket(listener);
    return 0;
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
    const int rc = runTcp(printer, options.tcp, options.anyAddress);
    if (log)
        std::fclose(log);
    return rc;
}
