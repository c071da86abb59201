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
#include <cstdio>
#include <string>

#include "platform/host/server.h"
#include "platform/posix/pty_server.h"
#include "sim/ecfsim_options.h"
#include "sim/ecfsim_serve.h"
#include "sim/printer.h"

namespace {

namespace server = pc::tcpserver;

using sim::ecfsimFail;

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

int runPty(sim::Printer& printer) {
    std::string path, error;
    const server::Socket master = server::openPty(path, error);
    if (master == server::kNone) {
        return ecfsimFail(error);
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    sim::servePrinter(printer, master, true);
    server::closeSocket(master);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return sim::runEcfsim(argc, argv, nullptr, usage, runPty);
}
