// ecfsim on Windows: the simulated fiscal printer in real time on a TCP port (Windows has no
// pseudo-terminals to offer).
//
//   ecfsim --tcp HOST:PORT [--any-address] [--description FILE] [--burst] [--log FILE]
//       serves one connection at a time, raw; only on a loopback address unless --any-address;
//       prints "listening on HOST:PORT" (PORT 0 picks a free one)
//
// As on Linux, the transport does not carry the line speed: the printer's 9600/115200 switch is
// taken as made by both ends, and bytes go out one character time apart unless --burst is given.
// Ends cleanly on Ctrl-C and Ctrl-Break.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/tcp_server.h"
#include "sim/printer.h"

namespace {

namespace server = pc::tcpserver;

int fail(const std::string& message) {
    std::fprintf(stderr, "ecfsim: %s\n", message.c_str());
    return 2;
}

sim::Micros now() {
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<sim::Micros>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

void usage() {
    std::printf(
        "usage: ecfsim --tcp HOST:PORT [--any-address] [--description FILE] [--burst] [--log FILE]\n"
        "Bytes are paced at the line's speed unless --burst is given.\n");
}

// Runs the printer on the connection until the peer goes away or a console event asks to stop.
void serve(sim::Printer& printer, server::Socket s) {
    std::vector<unsigned char> out;
    while (!server::stopRequested()) {
        const sim::Micros t = now();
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
        int timeoutMs = 200;
        if (next != sim::kNever) {
            const sim::Micros wait = next > now() ? next - now() : 0;
            timeoutMs = int(std::min<sim::Micros>((wait + 999) / 1000, 200));
        }
        if (out.empty())
            server::waitReadable(s, timeoutMs);
        unsigned char buffer[4096];
        for (;;) {
            const long n = server::receiveSome(s, buffer, sizeof buffer);
            if (n < 0)
                return;
            if (n == 0)
                break;
            const sim::Micros at = now();
            for (long i = 0; i < n; ++i)
                printer.receive(buffer[i], at);
        }
    }
}

int runTcp(sim::Printer& printer, const std::string& address, bool anyAddress) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
        return fail("bad address " + address + ": expected HOST:PORT");
    std::string host = address.substr(0, colon);
    const std::string portText = address.substr(colon + 1);
    char* end = nullptr;
    const long port = std::strtol(portText.c_str(), &end, 10);
    if (*end != '\0' || port < 0 || port > 65535)
        return fail("bad address " + address + ": the port must be a number from 0 to 65535");
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string bound, error;
    const server::Socket listener = server::listenOn(host, port, anyAddress, bound, error);
    if (listener == server::kNone)
        return fail("bad address " + address + ": " + error);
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
    bool pace = true, anyAddress = false;
    std::string tcp, descriptionFile, logFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        if (a == "--pace") {
            pace = true;
        } else if (a == "--burst") {
            pace = false;
        } else if (a == "--any-address") {
            anyAddress = true;
        } else if (a == "--tcp") {
            if (!value(tcp))
                return fail("--tcp needs HOST:PORT");
        } else if (a == "--description") {
            if (!value(descriptionFile))
                return fail("--description needs a file");
        } else if (a == "--log") {
            if (!value(logFile))
                return fail("--log needs a file");
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--pty") {
            return fail("--pty: Windows has no pseudo-terminals; use --tcp HOST:PORT");
        } else {
            return fail("unknown option " + a + " (--help lists them)");
        }
    }
    if (tcp.empty())
        return fail("give --tcp HOST:PORT (--help lists the options)");
    sim::PrinterDescription description = sim::defaultPrinter();
    std::string error;
    if (!descriptionFile.empty() && !sim::loadDescription(descriptionFile, description, error))
        return fail(error);
    std::FILE* log = nullptr;
    if (!logFile.empty()) {
        log = std::fopen(logFile.c_str(), "w");
        if (!log)
            return fail("cannot write the log " + logFile + ": " + std::strerror(errno));
    }
    server::installStopRequest();
    sim::Printer printer(description);
    printer.setPaced(pace);
    printer.keepLog(false);
    if (log) {
        printer.onLog([log](const sim::LogEntry& e) {
            std::fprintf(log, "%s\n", sim::formatLogEntry(e).c_str());
            std::fflush(log);
        });
    }
    const int rc = runTcp(printer, tcp, anyAddress);
    if (log)
        std::fclose(log);
    return rc;
}
