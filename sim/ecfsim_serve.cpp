// ecfsim's serving loops (ecfsim_serve.h).
#include "sim/ecfsim_serve.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "sim/ecfsim_options.h"
#include "sim/serve_wait.h"

namespace sim {

namespace server = pc::tcpserver;

namespace {

// What the printer sends while nobody is at the other end of the cable is lost, as on a real
// line: its timers run on and its bytes leave, but nobody gets them.
void sendUnheard(Printer& printer) {
    // One reading of the clock serves both steps, so the output drained and the timers advanced
    // refer to the same moment.
    const Micros t = realNow();
    Outgoing o;
    while (printer.takeOutput(t, o)) {
    }
    printer.advance(t);
}

}  // namespace

// Each round collects the bytes that are due, writes what the connection takes, sleeps until the
// printer's next event or the peer's, and passes on what was read. `out` carries unsent bytes from
// one round to the next. The caller keeps ownership of `connection` and closes it.
bool servePrinter(Printer& printer, server::Socket connection, bool keepOnHangup) {
    std::vector<unsigned char> out;
    bool hungUp = false;
    while (!server::stopRequested()) {
        const Micros t = realNow();
        Outgoing o;
        // Bytes that went out together left at the same moment: the oldest says how late.
        Micros late = 0;
        // With bytes due at 1000 and 2000 and `t` at 2500, `late` becomes 1500, the delay of the
        // oldest.
        while (printer.takeOutput(t, o)) {
            out.push_back(o.byte);
            late = std::max(late, t - o.at);
        }
        printer.noteLateOutput(late);
        // `hungUp` comes from the previous round's wait. Clearing also drops bytes left unsent
        // before the hang-up, so a program that opens the line later doesn't receive them.
        if (hungUp) {
            out.clear();
        }
        while (!out.empty()) {
            const long n = server::sendSome(connection, out.data(), out.size());
            if (n > 0) {
                out.erase(out.begin(), out.begin() + n);
            } else if (n < 0) {
                return false;
            } else {
                // Nothing more is taken for now: the rest stays in `out`, and the wait below is
                // told that output is pending.
                break;
            }
        }
        // `due` is kept apart from `next`: the sleep ends at the earlier of deadline and output,
        // but stamping the input needs the deadline alone.
        const Micros due = printer.nextDeadline();
        const Micros next = std::min(due, printer.nextOutput());
        // The wait and the input stamp must work from the same reading, so the clock passed to
        // serveWaitMs is frozen at this value.
        const Micros lookedAt = realNow();
        const int timeoutMs = serveWaitMs(
            next, [lookedAt] { return lookedAt; }, 200);
        const server::Readiness ready = server::waitFor(connection, timeoutMs, !out.empty());
        if (ready == server::Readiness::Failed) {
            return false;
        }
        if (ready == server::Readiness::Interrupted) {
            continue;
        }
        // Set before the early `continue` below, so a wait that reports nothing also ends the
        // hung-up state and output is kept again.
        hungUp = ready == server::Readiness::HungUp;
        if (ready == server::Readiness::Nothing) {
            continue;
        }
        if (ready == server::Readiness::Bytes) {
            unsigned char buffer[4096];
            const long n = server::receiveSome(connection, buffer, sizeof buffer);
            if (n > 0) {
                // One stamp for the whole read: all its bytes reach the printer as received at the
                // same moment.
                const Micros at = inputStamp(realNow(), lookedAt, due);
                for (long i = 0; i < n; ++i) {
                    printer.receive(buffer[i], at);
                }
                continue;
            }
            if (n < 0) {
                if (!keepOnHangup) {
                    return false;
                }
                // A line that stays hung up would end each wait at once; the pause keeps the loop
                // from spinning while the printer's timers still run.
                server::pause(20);
            }
        } else {
            if (!keepOnHangup) {
                return false;
            }
            server::pause(20);
        }
    }
    return true;
}

int serveTcp(Printer& printer, const std::string& address, bool anyAddress) {
    std::string host, error;
    long port = 0;
    if (!splitListenAddress(address, host, port, error)) {
        return ecfsimFail(error);
    }
    std::string bound;
    const server::Socket listener = server::listenOn(address, host, port, anyAddress, bound, error);
    if (listener == server::kNone) {
        return ecfsimFail(error);
    }
    std::printf("listening on %s\n", bound.c_str());
    // Flushed because stdout is buffered when it is a pipe, and a program waiting for this line to
    // learn the port would otherwise not see it.
    std::fflush(stdout);
    while (!server::stopRequested()) {
        // Between two clients the printer runs on unheard: a client never gets bytes sent
        // before it came.
        sendUnheard(printer);
        const Micros next = std::min(printer.nextDeadline(), printer.nextOutput());
        // The wait is bounded by the printer's next event, so its timers are served even when no
        // client comes.
        const server::Socket connection = server::acceptWithin(listener, serveWaitMs(next, realNow, 200));
        if (connection == server::kNone) {
            continue;
        }
        // Drains again what fell due during the wait for a client; otherwise servePrinter's first
        // round would send it to the newcomer.
        sendUnheard(printer);
        // The result isn't needed: after a lost client or a stop request alike, the loop condition
        // decides whether to go on.
        servePrinter(printer, connection, false);
        server::closeSocket(connection);
    }
    server::closeSocket(listener);
    return 0;
}

int runEcfsim(int argc, char** argv, const char* ptyRefusal, void (*usage)(), PtyServe servePty) {
    EcfsimOptions options;
    PrinterDescription description;
    std::FILE* log = nullptr;
    int status = 0;
    if (!startEcfsim(argc, argv, ptyRefusal, usage, options, description, log, status)) {
        return status;
    }
    server::installStopRequest();
    Printer printer(description);
    setUpPrinter(printer, options, log);
    // When `ptyRefusal` is set, parsing has already refused --pty, so `options.pty` is false and
    // TCP is served; a null `servePty` leads there too.
    const int rc =
        options.pty && servePty ? servePty(printer) : serveTcp(printer, options.tcp, options.anyAddress);
    // Closed only after serving has returned, since the printer's log callback writes to this file
    // until then.
    if (log) {
        std::fclose(log);
    }
    return rc;
}

}  // namespace sim
