// ecfsim: the simulated fiscal printer in real time, on a pseudo-terminal or a TCP port.
//
//   ecfsim --pty [--description FILE] [--pace | --burst] [--log FILE]
//       opens a pseudo-terminal and prints the path of its slave side (the port to open) on stdout
//   ecfsim --tcp HOST:PORT [--any-address] [--description FILE] [--pace | --burst] [--log FILE]
//       serves one connection at a time, raw; only on a loopback address unless --any-address;
//       prints "listening on HOST:PORT" (PORT 0 picks a free one)
//
// Neither transport carries the line speed, so the printer's 9600/115200 switch is taken as made by
// both ends. Bytes go out one character time (10 bits at the printer's speed) apart, as from a
// printer's UART (--pace, the default); with --burst, as fast as the transport takes them. The log gets a
// summary line at the end of every transfer. Ends cleanly on SIGINT and SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/ecfsim_options.h"
#include "sim/printer.h"
#include "sim/serve_wait.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}

using sim::ecfsimFail;
using sim::realNow;

void usage() {
    std::printf(
        "usage: ecfsim --pty [--description FILE] [--pace | --burst] [--log FILE]\n"
        "       ecfsim --tcp HOST:PORT [--any-address] [--description FILE] [--pace | --burst] [--log FILE]\n"
        "Bytes are paced at the line's speed (--pace, the default) unless --burst is given.\n");
    // The printer description and the log, as ecfsim(1) gives them.
    std::printf("%s", R"(
The printer description (--description FILE) is JSON; every field is optional and names only what
differs from the default printer. Sizes are in bytes, times in milliseconds.
  serial_number          "VT4100000000000123"  up to 20 characters
  mfd_serial_number      "MFD0000000000000456" up to 20 characters
  model                  "VT-410 LX"           up to 20 characters
  sb_version             "010302"              six digits
  mfd_total_size         2097152               a multiple of 256, room for every document
  sb_size                65536                 the basic software's image (ESC d)
  firmware_defect        by model and version  true: the last package of an MFD stretch of whole
                                               4096-byte packages is withheld
  memories:
    seed                 1                     contents and document lengths
    users                [{"user": 1, "first_coo": 1, "documents": 400}]
                                               in increasing user order; user 0..255 (default: its
                                               place in the list plus one), first_coo 1..999999
    start                "2025-12-22 08:00:00" date and time of the first document
    documents_per_day    20
    sectors_per_document [1, 3]                a number, or [min, max] chosen by the seed
    documents_per_block  6                     a new block also begins with each day and user
    mf_contents_size     4096                  written part of the 524288-byte MF
    mf_random_size       0                     the MF's first bytes random instead (incompressible)
    mf_random_seed       1
    faults               []                    MFD sector addresses (multiples of 256) whose
                                               stored CRC is wrong: damaged in the memory
  timing:
    resend_ms 1000, tries 10, switch_pause_ms 200, frame_gap_ms 200, answer_latency_ms 1
  faults                 []                    a list of {"kind": ..., ...}
Package faults: "transfer" (1.. in the order commands were accepted; 0: every one), "package" (0 is
the header package), "times" (1): bad_crc, ack_not_heard, duplicate_package, garbage_before
("bytes" 5), oversize_length ("length" 4097), pause_inside ("ms" 150, "offset" half), sequence_jump
("by" 2), silent_from. Command faults: "command" (connection_test for unanswered, else any),
"occurrence" (1), "times" (1): unanswered, late_answer ("byte" 0, "ms" 3500), refuse_command,
query_nak. Commands: connection_test, serial_number, mfd_serial_number, mfd_total, mfd_remaining,
sb_version, model, mf, sb, mfd_physical, mfd_whole, mfd_by_coo, mfd_by_date, any.
Examples:
  a large MF:  {"memories": {"mf_random_size": 524288, "mf_random_seed": 7}}
  a large MFD: {"mfd_total_size": 16777216, "memories": {"users": [{"documents": 20000}]}}
  users:       {"memories": {"users": [{"user": 1, "documents": 300},
                                       {"user": 2, "first_coo": 500, "documents": 200}]}}
  faults:      {"faults": [{"kind": "bad_crc", "transfer": 1, "package": 1},
                           {"kind": "unanswered", "times": 2}]}
The log (--log FILE) has one line per event, "TIME ms KIND [transfer N] [package N] [seq N]
[size N] [resend] [BYTES]: VERDICT", KIND one of frame, answer, package, control, noise, event:
      663.810 ms frame   [02 04 00 1B 62 7D 00]: mf
      863.810 ms package transfer 1 package 0 seq 0 size 4096 [02 00 00 10]: sent
     1266.575 ms control transfer 1 package 0 seq 1 [02 01 06 56 C9]: acknowledged
Each transfer ends with an event line "summary: P packages, R sent again, D s, turnaround median
M ms, p99 Q ms" (turnaround: from a package's last byte to its acknowledgement's last byte). When
ecfsim itself was held up (its bytes left more than 10 ms after their time, a pause on the wire
that the printer never made) the line goes on ", held up H times, longest L ms".
)");
}

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What the printer sends while nobody is at the other end of the cable is lost, as on a real
// line: its timers run on and its bytes leave, but nobody gets them.
void sendUnheard(sim::Printer& printer) {
    const sim::Micros t = realNow();
    sim::Outgoing o;
    while (printer.takeOutput(t, o)) {
    }
    printer.advance(t);
}

// Runs the printer on `fd` until the peer goes away (false) or a signal asks to stop (true).
// A pty master whose slave is closed reports a hang-up; `keepOnHangup` waits for it to be reopened,
// and what the printer sends meanwhile is lost.
bool serve(sim::Printer& printer, int fd, bool keepOnHangup) {
    std::vector<unsigned char> out;
    bool hungUp = false;
    while (!g_stop) {
        const sim::Micros t = realNow();
        sim::Outgoing o;
        // Bytes that went out together left at the same moment: the oldest says how late.
        sim::Micros late = 0;
        while (printer.takeOutput(t, o)) {
            out.push_back(o.byte);
            late = std::max(late, t - o.at);
        }
        printer.noteLateOutput(late);
        if (hungUp) {
            out.clear();
        }
        while (!out.empty()) {
            const ssize_t n = write(fd, out.data(), out.size());
            if (n > 0) {
                out.erase(out.begin(), out.begin() + n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                return false;
            } else {
                break;
            }
        }
        const sim::Micros due = printer.nextDeadline();
        const sim::Micros next = std::min(due, printer.nextOutput());
        const sim::Micros lookedAt = realNow();
        const int timeoutMs = sim::serveWaitMs(
            next, [lookedAt] { return lookedAt; }, 200);
        pollfd p{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        const int r = poll(&p, 1, timeoutMs);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        hungUp = r > 0 && (p.revents & POLLHUP) != 0 && !(p.revents & POLLIN);
        if (r == 0) {
            continue;
        }
        if (p.revents & POLLIN) {
            unsigned char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                const sim::Micros at = sim::inputStamp(realNow(), lookedAt, due);
                for (ssize_t i = 0; i < n; ++i) {
                    printer.receive(buffer[i], at);
                }
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (!keepOnHangup) {
                    return false;
                }
                usleep(20000);
            }
        } else if (p.revents & (POLLHUP | POLLERR)) {
            if (!keepOnHangup) {
                return false;
            }
            usleep(20000);
        }
    }
    return true;
}

int runPty(sim::Printer& printer) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return ecfsimFail(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    }
    const char* slaveName = ptsname(master);
    if (!slaveName) {
        return ecfsimFail("cannot name the pseudo-terminal");
    }
    const std::string path = slaveName;
    termios raw{};
    if (tcgetattr(master, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
    }
    // The slave is not held open here: while no program has it open the master reports a hang-up,
    // and what the printer sends then is lost instead of waiting in the slave for the next program.
    setNonBlocking(master);
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    serve(printer, master, true);
    close(master);
    return 0;
}

int runTcp(sim::Printer& printer, const std::string& address, bool anyAddress) {
    std::string host, error;
    long port = 0;
    if (!sim::splitListenAddress(address, host, port, error)) {
        return ecfsimFail(error);
    }
    // "localhost" as it is written, not in the brackets of an IPv6 address.
    if (host == "localhost" && address.front() != '[') {
        host = "127.0.0.1";
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool loopback = false;
    int family = AF_INET;
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
        loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
        loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    } else {
        return ecfsimFail("bad address " + address +
                          ": expected a numeric IPv4 or IPv6 address or localhost");
    }
    if (!loopback && !anyAddress) {
        return ecfsimFail("refusing to listen on " + host +
                          ", which is not a loopback address (--any-address allows it)");
    }
    const int listener = socket(family, SOCK_STREAM, 0);
    const int yes = 1;
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(listener, 1) != 0) {
        return ecfsimFail("cannot listen on " + address + ": " + std::strerror(errno));
    }
    getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length);
    const unsigned actualPort = ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
    std::printf("listening on %s:%u\n", host.c_str(), actualPort);
    std::fflush(stdout);
    while (!g_stop) {
        // Between two clients the printer runs on unheard: a client never gets bytes sent
        // before it came.
        sendUnheard(printer);
        const sim::Micros next = std::min(printer.nextDeadline(), printer.nextOutput());
        pollfd p{listener, POLLIN, 0};
        const int r = poll(&p, 1, sim::serveWaitMs(next, realNow, 200));
        if (r <= 0) {
            continue;
        }
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
            continue;
        }
        sendUnheard(printer);
        setNonBlocking(connection);
        // Small writes go out at once, as bytes leave a UART; Nagle's algorithm would hold the
        // last bytes of a package back until the host's delayed acknowledgement.
        const int on = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve(printer, connection, false);
        close(connection);
    }
    close(listener);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    sim::EcfsimOptions options;
    sim::PrinterDescription description;
    std::FILE* log = nullptr;
    int status = 0;
    if (!sim::startEcfsim(argc, argv, nullptr, usage, options, description, log, status)) {
        return status;
    }

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sim::Printer printer(description);
    sim::setUpPrinter(printer, options, log);
    const int rc = options.pty ? runPty(printer) : runTcp(printer, options.tcp, options.anyAddress);
    if (log) {
        std::fclose(log);
    }
    return rc;
}
