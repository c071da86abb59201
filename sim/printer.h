// The simulated fiscal printer: the printer's side of every exchange, driven by bytes and times.
//
// The core knows nothing of cables: a transport hands it each byte that reached it, with the time,
// and takes from it the bytes it sends, each stamped with the time it has fully left (one character
// time of 10 bits at the printer's current speed after the one before, or no time at all when the
// transport is not paced). Times are microseconds on the transport's clock, never decreasing.
//
// States (m_state) and their transitions:
//
//   Commands --frame of a download command, accepted (06 00 00)--> SwitchPause
//            --any other frame--> answered, stays in Commands
//   SwitchPause --end of the answer plus switch_pause_ms; speed now 115200--> sends package 0,
//            AwaitingControl
//   AwaitingControl --ACK with the next sequence--> sends the next package; after the last one,
//                                                   Commands (9600)
//                   --NAK with the sequence before (or its own, once it has been resent)-->
//                                                   sends the same package again
//                   --resend_ms of silence--> sends it again; after `tries` sends, Commands
//                   --control package with a bad CRC or sequence--> logged, not heard
//                   --the last package withheld (firmware defect) or silent_from--> Commands
//
// Inside Commands, a frame is read as STX, length (2 bytes, LE), length bytes; a silence of
// frame_gap_ms inside a frame, a length below 2 or above 61, or a wrong checksum gets NAK 00 00 and
// the bytes up to the next silence are dropped.
#ifndef SIM_PRINTER_H
#define SIM_PRINTER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec/rle.h"
#include "platform/host/line.h"
#include "sim/description.h"
#include "sim/memories.h"

namespace sim {

using Micros = pc::Micros;
constexpr Micros kNever = pc::kNever;

constexpr unsigned char STX = 0x02;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char NAK = 0x15;
constexpr unsigned char ESC = 0x1B;
constexpr unsigned long kCommandBaud = 9600;
constexpr unsigned long kDataBaud = 115200;
constexpr std::size_t kPackageData = 4096;

// One line of the printer's log.
struct LogEntry {
    enum class Kind {
        Frame,    // a command frame received (bytes: the whole frame)
        Answer,   // the answer to it (bytes: the whole answer)
        Package,  // a data package sent (bytes: its first 4 bytes)
        Control,  // a control package received (bytes: its 5 bytes)
        Noise,    // bytes that began no frame or control package
        Event,    // a change of the printer's state
    };
    Kind kind = Kind::Event;
    Micros time = 0;  // received: arrival of the last byte; sent: departure of the first byte
    std::vector<unsigned char> bytes;
    std::string verdict;     // what the printer made of it
    bool hostError = false;  // the other end sent something wrong
    int transfer = 0;        // 1.. for what belongs to a transfer
    long package = -1;       // package index within the transfer (0: header package)
    int sequence = -1;       // sequence byte sent or received
    long size = -1;          // package SIZE
    bool resend = false;     // the package had been sent before
};
// "   12.345 ms frame 02 04 00 1B 13 2E 00: connection_test"
std::string formatLogEntry(const LogEntry& entry);

// A line of formatLogEntry read back, for the tests and benchmarks that measure a real-time
// session from ecfsim's log.
struct LogLine {
    LogEntry::Kind kind = LogEntry::Kind::Event;
    std::size_t byteCount = 0;  // the bytes the line shows (at most 48; more end it with "...")
    long size = -1;             // a package's SIZE
    bool resend = false;        // a package sent again
    std::string verdict;        // the text after the colon
};
// False for a line that formatLogEntry did not write.
bool parseLogLine(const std::string& text, LogLine& line);

// One transfer, from its command to its end.
struct TransferRecord {
    int number = 0;  // 1..
    Command command = Command::Unknown;
    Selection selection;
    bool defectApplies = false;  // the last package is withheld
    long packages = 0;           // packages acknowledged
    long sends = 0;              // packages sent, resends included
    enum class End { Running, Completed, Withheld, Silenced, GaveUp } end = End::Running;
    // Known once the transfer has ended (its summary line in the log):
    long resends = 0;     // sends of a package that had gone out before
    Micros duration = 0;  // from the end of the command's answer to the end
    // From a package's last byte on the wire to the last byte of the control package that
    // acknowledged it: median and 99th percentile over the packages acknowledged.
    Micros turnaroundMedian = 0;
    Micros turnaroundP99 = 0;
    // Real time only: how often the printer's bytes left later than their time by more than
    // kHeldUpLimit, and the latest of them. Each is a pause on the wire that the printer never
    // made (the process that runs it was held up), which a peer may rightly take for a gap.
    long heldUp = 0;
    Micros longestHold = 0;
};
// "summary: 66 packages, 0 sent again, 24.512 s, turnaround median 51.2 ms, p99 52.9 ms", and
// when it was held up ", held up 3 times, longest 61.2 ms" after it (worded so that counting the
// log's lines with "resend" counts only packages sent again)
std::string formatSummary(const TransferRecord& record);

// A byte the printer sends.
struct Outgoing {
    unsigned char byte = 0;
    Micros at = 0;           // when it has fully left
    unsigned long baud = 0;  // the printer's speed when it was sent
};

class Printer {
  public:
    explicit Printer(const PrinterDescription& description);
    ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    const PrinterDescription& description() const { return m_description; }
    Memories& memories() { return m_memories; }
    const Memories& memories() const { return m_memories; }

    // Documents issued between two downloads (Memories::issueDocuments).
    std::uint32_t issueDocuments(std::uint32_t count) { return m_memories.issueDocuments(count); }
    // Faults can be added while the printer runs; they count occurrences from then on.
    void addFault(const Fault& fault);

    // --- the transport's side ---
    // With pacing off every byte leaves at once (ecfsim without --pace).
    void setPaced(bool paced) { m_paced = paced; }
    // A byte reached the printer at `at`.
    void receive(unsigned char byte, Micros at);
    // Runs every timer due by `now`.
    void advance(Micros now);
    // The earliest timer still to run, or kNever.
    Micros nextDeadline() const;
    // The oldest byte sent that has fully left by `now`.
    bool takeOutput(Micros now, Outgoing& out);
    // When the oldest byte not yet taken leaves, or kNever.
    Micros nextOutput() const;
    // A byte that takeOutput() handed over went onto the wire `late` after its time (a real-time
    // server that was held up). Past kHeldUpLimit it counts against the transfer under way.
    static constexpr Micros kHeldUpLimit = 10000;
    void noteLateOutput(Micros late);
    // The printer's line speed now.
    unsigned long baud() const { return m_baud; }

    // --- for tests ---
    const std::vector<LogEntry>& log() const { return m_log; }
    std::vector<LogEntry> entries(LogEntry::Kind kind) const;
    // Entries in which the other end sent something wrong.
    std::size_t hostErrors() const;
    bool writeLog(const std::string& path) const;
    // Called with every new entry (ecfsim --log).
    void onLog(std::function<void(const LogEntry&)> sink) { m_sink = std::move(sink); }
    // Keep entries in memory (on by default; a long-running ecfsim turns it off).
    void keepLog(bool keep) { m_keepLog = keep; }
    const std::vector<TransferRecord>& transfers() const { return m_transfers; }
    bool idle() const { return m_state == State::Commands; }

  private:
    enum class State { Commands, SwitchPause, AwaitingControl };
    enum class FrameState { WaitStart, LengthLow, LengthHigh, Body, Discard };

    struct Transfer;

    void handleByte(unsigned char byte, Micros at);
    void handleFrameByte(unsigned char byte, Micros at);
    void handleControlByte(unsigned char byte, Micros at);
    void frameDone(Micros at);
    void frameRejected(const std::string& why, Micros at);
    void dispatch(const std::vector<unsigned char>& command, Micros at);
    void answer(std::vector<unsigned char> bytes, Command command, int occurrence, Micros at,
                const std::string& verdict);
    void startTransfer(Command command, const Selection& selection, const std::vector<unsigned char>& payload,
                       Micros answerEnd);
    void sendPackage(Micros at, bool resend);
    void nextPackage(Micros at);
    void controlDone(Micros at);
    void endTransfer(TransferRecord::End end, const std::string& why, Micros at);
    void timer(Micros at);
    void flushNoise(Micros at);

    Micros queue(const unsigned char* bytes, std::size_t count, Micros earliest);
    void record(LogEntry entry);
    // The fault of `kind` for this command occurrence, or null; counts its use.
    const Fault* commandFault(FaultKind kind, Command command, int occurrence, int anyOccurrence);
    // The fault of `kind` for the current package of the running transfer, or null; counts its use.
    const Fault* packageFault(FaultKind kind);

    PrinterDescription m_description;
    Memories m_memories;
    std::vector<Fault> m_faults;
    std::map<std::pair<std::size_t, int>, int> m_faultUses;  // (fault, transfer) -> uses

    State m_state = State::Commands;
    unsigned long m_baud = kCommandBaud;
    bool m_paced = true;
    Micros m_deadline = kNever;  // SwitchPause: package 0; AwaitingControl: resend

    FrameState m_frameState = FrameState::WaitStart;
    std::vector<unsigned char> m_frame;
    std::size_t m_frameLength = 0;
    Micros m_gapDeadline = kNever;  // a frame or control package left unfinished
    std::vector<unsigned char> m_noise;
    Micros m_noiseAt = 0;
    std::vector<unsigned char> m_control;

    std::map<Command, int> m_occurrences;
    int m_anyOccurrences = 0;

    std::unique_ptr<Transfer> m_transfer;
    std::vector<TransferRecord> m_transfers;

    std::deque<Outgoing> m_output;
    Micros m_txFree = 0;  // when the transmitter is free again
    pc::WirePacer m_txPacer;

    std::vector<LogEntry> m_log;
    bool m_keepLog = true;
    std::function<void(const LogEntry&)> m_sink;
};

}  // namespace sim

#endif
