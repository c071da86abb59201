// The simulated fiscal printer (printer.h): faults, the transport's side (bytes in, timers, bytes
// out), and command frames and their answers. Its log is in printer_log.cpp, its transfers in
// printer_transfer.cpp.
#include "sim/printer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/printer_transfer.h"

namespace sim {

namespace {

// The range is not checked against the vector's size: callers test the frame's length before they
// cut fields out of it.
std::string digits(const std::vector<unsigned char>& c, std::size_t from, std::size_t count) {
    return std::string(c.begin() + static_cast<long>(from), c.begin() + static_cast<long>(from + count));
}

// Tests from `from` to the end of the frame; an empty stretch counts as all digits, so callers
// need their own length check.
bool allDigits(const std::vector<unsigned char>& c, std::size_t from) {
    for (std::size_t i = from; i < c.size(); ++i) {
        if (c[i] < '0' || c[i] > '9') {
            return false;
        }
    }
    return true;
}

// Precondition: the `count` bytes exist and are '0' to '9' (see allDigits). The fields read here
// have at most six digits, so the int cannot overflow.
int number(const std::vector<unsigned char>& c, std::size_t from, std::size_t count) {
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        v = v * 10 + (c[from + i] - '0');
    }
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Faults.

Printer::Printer(const PrinterDescription& description)
    : m_description(description), m_memories(description), m_faults(description.faults) {}

// Defined here and not in the header because m_transfer is a unique_ptr to Transfer, which
// printer.h only declares; destroying it needs the complete type.
Printer::~Printer() = default;

// Append only: m_faultUses names faults by their index in m_faults, so removing or reordering
// entries would move use counts to other faults. Appending can also reallocate the vector, so a
// Fault pointer obtained earlier must not be kept across this call.
void Printer::addFault(const Fault& fault) {
    m_faults.push_back(fault);
}

// Nothing is used up here: a fault holds for a window of occurrences, so asking again about the
// same occurrence gives the same result. The first match in the list wins.
const Fault* Printer::commandFault(FaultKind kind, Command command, int occurrence, int anyOccurrence) {
    for (std::size_t i = 0; i < m_faults.size(); ++i) {
        const Fault& f = m_faults[i];
        if (f.kind != kind || (!f.anyCommand && f.command != command)) {
            continue;
        }
        // A fault for any command counts along all commands, one for a given command only along
        // that command's own. With occurrence 2 and times 3 it strikes on the 2nd, 3rd and 4th.
        const int n = f.anyCommand ? anyOccurrence : occurrence;
        if (n >= f.occurrence && n < f.occurrence + f.times) {
            return &f;
        }
    }
    return nullptr;
}

// Needs a running transfer, since m_transfer is read without a check. A fault whose `transfer` is
// 0 fits every transfer.
const Fault* Printer::packageFault(FaultKind kind) {
    for (std::size_t i = 0; i < m_faults.size(); ++i) {
        const Fault& f = m_faults[i];
        if (f.kind != kind || f.package != m_transfer->index ||
            (f.transfer != 0 && f.transfer != m_transfer->number)) {
            continue;
        }
        // Uses are counted per fault and transfer, so `times` starts afresh with each transfer; a
        // first lookup creates the count at 0. Each call that returns a fault uses it once, so
        // call this once per event.
        int& uses = m_faultUses[{i, m_transfer->number}];
        if (uses < f.times) {
            ++uses;
            return &f;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The transport's side.

Micros Printer::queue(const unsigned char* bytes, std::size_t count, Micros earliest) {
    // 10 bits a character at 8N1, placed from the start of each burst so that a package takes its
    // true time at 115200.
    constexpr int kFrameBits = 10;
    // With pacing off, or with no bytes to send, this start time is also the result, and all the
    // bytes carry the same stamp.
    Micros end = std::max(earliest, m_txFree);
    for (std::size_t i = 0; i < count; ++i) {
        if (m_paced) {
            end = m_txPacer.next(earliest + pc::wireTime(1, kFrameBits, m_baud), kFrameBits, m_baud);
        }
        // The speed is stored with each byte, because m_baud may have changed by the time the
        // transport takes it.
        m_output.push_back(Outgoing{bytes[i], end, m_baud});
    }
    // Later bursts start from here, which keeps the stamps in m_output in sending order;
    // takeOutput and nextOutput look only at the front.
    m_txFree = std::max(m_txFree, end);
    return end;
}

bool Printer::takeOutput(Micros now, Outgoing& out) {
    // Timers run first, since one that is due may queue the very byte to be handed over. One byte
    // is returned per call, so a transport repeats the call until it gets false.
    advance(now);
    if (m_output.empty() || m_output.front().at > now) {
        return false;
    }
    out = m_output.front();
    m_output.pop_front();
    return true;
}

void Printer::noteLateOutput(Micros late) {
    // A byte exactly kHeldUpLimit late is still accepted, and lateness outside a transfer is not
    // recorded.
    if (late <= kHeldUpLimit || !m_transfer) {
        return;
    }
    TransferRecord& r = m_transfers[m_transfer->record];
    ++r.heldUp;
    r.longestHold = std::max(r.longestHold, late);
}

Micros Printer::nextOutput() const {
    return m_output.empty() ? kNever : m_output.front().at;
}

Micros Printer::nextDeadline() const {
    Micros d = std::min(m_gapDeadline, m_deadline);
    // The speed change after a download command's answer is a third timer, without a field of its
    // own. The test of m_baud retires it once the change is made; otherwise the same past time
    // would stay due and advance() would loop forever.
    if (m_state == State::SwitchPause && m_baud != kDataBaud) {
        d = std::min(d, m_txFree);
    }
    return d;
}

void Printer::advance(Micros now) {
    // Each timer runs with its own due time, not with `now`, so the results do not depend on how
    // often the transport calls. The deadline is computed again every round because a timer can
    // set another one that is also due. `now` must be below kNever, or the loop would not end.
    for (Micros d = nextDeadline(); d <= now; d = nextDeadline()) {
        timer(d);
    }
}

void Printer::receive(unsigned char byte, Micros at) {
    // Timeouts due up to this byte's arrival come first: a byte that arrives exactly at the gap
    // deadline already belongs to what follows the silence.
    advance(at);
    // Every byte restarts the gap, so it measures the silence since the last byte and not the age
    // of the frame. With frameGapMs at 20, a byte at 1000 sets the deadline to 21000.
    m_gapDeadline = at + Micros(m_description.timing.frameGapMs) * 1000;
    if (m_state == State::AwaitingControl) {
        handleControlByte(byte, at);
    } else if (m_state == State::Commands) {
        handleFrameByte(byte, at);
    } else {
        // Between the answer and package 0 the host has nothing to say.
        if (m_noise.empty()) {
            m_noiseAt = at;
        }
        m_noise.push_back(byte);
    }
    // The gap timer runs only while something is half read.
    const bool halfRead = !m_noise.empty() || !m_control.empty() ||
                          (m_state == State::Commands && m_frameState != FrameState::WaitStart);
    // Discard counts as half read too: the gap timer is its only way back to WaitStart.
    if (!halfRead) {
        m_gapDeadline = kNever;
    }
}

// Handles one due timer per call, and advance() calls again for the next. Whatever branch runs
// must clear or move its deadline.
void Printer::timer(Micros at) {
    if (m_gapDeadline <= at) {
        m_gapDeadline = kNever;
        if (m_state == State::Commands) {
            // In Discard the NAK has already gone out, so the silence only makes the printer ready
            // for a new STX, without a second answer.
            if (m_frameState == FrameState::LengthLow || m_frameState == FrameState::LengthHigh ||
                m_frameState == FrameState::Body) {
                frameRejected("incomplete frame", at);
            }
            m_frameState = FrameState::WaitStart;
        } else if (m_state == State::AwaitingControl && !m_control.empty()) {
            // An incomplete control package is only logged and dropped. The resend deadline is
            // left as it is, so the package goes out again when that runs out.
            LogEntry e;
            e.kind = LogEntry::Kind::Control;
            e.time = at;
            e.bytes = m_control;
            e.verdict = "incomplete control package: not heard";
            e.hostError = true;
            e.transfer = m_transfer->number;
            e.package = m_transfer->index;
            record(e);
            m_control.clear();
        }
        flushNoise(at);
        return;
    }
    // Tested before m_deadline, so when both are due at the same time the speed changes first and
    // package 0 is sent at the data speed.
    if (m_state == State::SwitchPause && m_baud != kDataBaud && m_txFree <= at) {
        m_baud = kDataBaud;  // the answer has gone out at 9600
        return;
    }
    if (m_deadline <= at) {
        // Cleared before acting, so that a new deadline set by the calls below is kept and the old
        // one does not fire twice.
        m_deadline = kNever;
        if (m_state == State::SwitchPause) {
            sendPackage(at, false);
        } else if (m_state == State::AwaitingControl) {
            LogEntry e;
            e.kind = LogEntry::Kind::Event;
            e.time = at;
            e.verdict = "no control package heard";
            e.transfer = m_transfer->number;
            e.package = m_transfer->index;
            record(e);
            // With `tries` at 3, silence after the first and second send brings a resend, and
            // silence after the third ends the transfer.
            if (m_transfer->tries >= m_description.timing.tries) {
                endTransfer(TransferRecord::End::GaveUp,
                            "transfer given up after " + std::to_string(m_transfer->tries) + " sends", at);
            } else {
                sendPackage(at, true);
            }
        }
    }
}

void Printer::flushNoise(Micros at) {
    (void)at;
    if (m_noise.empty()) {
        return;
    }
    LogEntry e;
    e.kind = LogEntry::Kind::Noise;
    // The entry bears the time of the first stray byte, not of the moment it is written; a run of
    // stray bytes becomes one entry.
    e.time = m_noiseAt;
    e.bytes = m_noise;
    e.verdict = std::to_string(m_noise.size()) + " bytes outside any frame";
    e.hostError = true;
    if (m_transfer) {
        e.transfer = m_transfer->number;
        e.package = m_transfer->index;
    }
    record(e);
    m_noise.clear();
}

// ---------------------------------------------------------------------------------------------
// Command frames.

void Printer::handleFrameByte(unsigned char byte, Micros at) {
    switch (m_frameState) {
        case FrameState::WaitStart:
            if (byte != STX) {
                if (m_noise.empty()) {
                    m_noiseAt = at;
                }
                m_noise.push_back(byte);
                return;
            }
            // Written before the frame begins, so that the log shows the stray bytes ahead of the
            // frame they preceded.
            flushNoise(at);
            // This drops the previous frame, whose bytes stay in m_frame until here so that
            // dispatch and frameRejected can log them whole.
            m_frame.assign(1, byte);
            m_frameState = FrameState::LengthLow;
            return;
        case FrameState::LengthLow:
            m_frame.push_back(byte);
            m_frameState = FrameState::LengthHigh;
            return;
        case FrameState::LengthHigh:
            m_frame.push_back(byte);
            // The length is little-endian and counts the command bytes and the two checksum bytes,
            // but not STX or itself. In 02 04 00 1B 13 2E 00 it is 4: two command bytes and the
            // checksum.
            m_frameLength = m_frame[1] | std::size_t(m_frame[2]) << 8;
            // A frame holds at most 64 bytes: 59 command bytes and the checksum.
            if (m_frameLength < 2 || m_frameLength > 61) {
                frameRejected("bad length " + std::to_string(m_frameLength), at);
                // Set after the rejection. With an unusable length the end of the frame is
                // unknown, so only a silence can show where the next one may begin.
                m_frameState = FrameState::Discard;
                return;
            }
            m_frameState = FrameState::Body;
            return;
        case FrameState::Body:
            m_frame.push_back(byte);
            // The 3 stands for STX and the length bytes; a length of 4 completes the frame at 7
            // bytes.
            if (m_frame.size() == 3 + m_frameLength) {
                frameDone(at);
            }
            return;
        case FrameState::Discard:
            // An STX among these bytes starts nothing; the state is left only through the frame
            // gap in timer().
            m_frame.push_back(byte);
            return;
    }
}

void Printer::frameRejected(const std::string& why, Micros at) {
    LogEntry e;
    e.kind = LogEntry::Kind::Frame;
    e.time = at;
    e.bytes = m_frame;
    e.verdict = why + ": NAK";
    e.hostError = true;
    record(e);
    // Command::Unknown with occurrence 0 marks an answer to something that was not a command:
    // dispatch never counted it, and answer() applies no late_answer fault to it.
    answer({NAK, 0x00, 0x00}, Command::Unknown, 0, at, "NAK");
}

void Printer::frameDone(Micros at) {
    // Cannot go below zero, because handleFrameByte rejects lengths under 2. A length of 2 gives
    // an empty command, which findCommand reports as unknown.
    const std::size_t n = m_frameLength - 2;
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += m_frame[3 + i];
    }
    // The checksum is the plain sum of the command bytes, low byte first: 1B + 13 = 2E, sent as 2E
    // 00. STX and the length are not part of it.
    const unsigned sent = m_frame[3 + n] | unsigned(m_frame[4 + n]) << 8;
    if ((sum & 0xFFFF) != sent) {
        frameRejected("bad checksum", at);
        m_frameState = FrameState::Discard;  // what follows may be the rest of a longer frame
        return;
    }
    // Reset before dispatch, which may begin a transfer, so that the reader is at WaitStart when
    // the printer takes commands again.
    m_frameState = FrameState::WaitStart;
    dispatch(std::vector<unsigned char>(m_frame.begin() + 3, m_frame.begin() + 3 + static_cast<long>(n)), at);
}

namespace {

// A command frame as its handler reads it: what it asks for, its payload as the log shows it, why
// it cannot be carried out, what a transfer would send, and the fields of the answer between its
// ACK and the two closing zeros.
struct Request {
    // Stays Unknown when findCommand finds no entry, which makes dispatch refuse the frame.
    Command command = Command::Unknown;
    std::string detail;
    std::string problem;  // a known command with a payload that cannot be carried out
    Selection selection;
    std::vector<unsigned char> fields;
};

// Reads the command frame `c` (ESC, the command's code, its payload) into `r`.
typedef void (*CommandHandler)(const std::vector<unsigned char>& c, const PrinterDescription& d,
                               const Memories& m, Request& r);

// Leaves the request untouched, so the answer is the bare ACK 00 00.
void connectionTest(const std::vector<unsigned char>&, const PrinterDescription&, const Memories&, Request&) {
}

// A 20-character text of the printer's description, space padded.
template <std::string PrinterDescription::*text>
void text20(const std::vector<unsigned char>&, const PrinterDescription& d, const Memories&, Request& r) {
    padded(r.fields, d.*text, 20);
}

// Zero padded on the left: 524288 becomes "0000524288". The largest 32-bit value has exactly ten
// digits, so the width is never exceeded.
void tenDigits(std::vector<unsigned char>& fields, std::uint32_t value) {
    char ten[16];
    std::snprintf(ten, sizeof ten, "%010lu", static_cast<unsigned long>(value));
    padded(fields, ten, 10);
}

void mfdTotal(const std::vector<unsigned char>&, const PrinterDescription&, const Memories& m, Request& r) {
    tenDigits(r.fields, m.total());
}

void mfdRemaining(const std::vector<unsigned char>&, const PrinterDescription&, const Memories& m,
                  Request& r) {
    // Read when the command arrives, so the answer shrinks as issueDocuments fills the MFD.
    tenDigits(r.fields, m.remaining());
}

// The SB version's six digits, two to a byte.
void sbVersion(const std::vector<unsigned char>&, const PrinterDescription& d, const Memories&, Request& r) {
    // Packs the first digit of each pair into the high half: "010203" gives 01 02 03. The
    // description's text must hold at least six digits.
    for (int i = 0; i < 3; ++i) {
        r.fields.push_back(
            static_cast<unsigned char>((d.sbVersion[2 * i] - '0') << 4 | (d.sbVersion[2 * i + 1] - '0')));
    }
}

// The fields add up to 42 characters with the model at positions 16-35; the widths must keep their
// order and sum, since the host finds the model by position.
void model(const std::vector<unsigned char>&, const PrinterDescription& d, const Memories&, Request& r) {
    padded(r.fields, "", 15);  // positions 1-15: other fields of the printer, spaces here
    padded(r.fields, d.model, 20);
    padded(r.fields, "", 7);
}

// A transfer that takes no payload: what it sends is fixed by the memories.
template <Selection (Memories::*select)() const>
void fixedSelection(const std::vector<unsigned char>&, const PrinterDescription&, const Memories& m,
                    Request& r) {
    // The selection is computed when the command arrives, so it reflects the documents issued up
    // to then.
    r.selection = (m.*select)();
}

// Six digits of first COO, six of last COO, three of user.
void mfdByCoo(const std::vector<unsigned char>& c, const PrinterDescription&, const Memories& m, Request& r) {
    // 18 is ESC, the two code letters and 15 digits. The length is tested first, which keeps the
    // fixed offsets below inside the frame.
    if (c.size() != 18 || !allDigits(c, 3)) {
        r.problem = "malformed COO payload";
        return;
    }
    const int first = number(c, 3, 6), last = number(c, 9, 6), user = number(c, 15, 3);
    // Set before the checks that follow, so that the log shows the payload of a refused command
    // too.
    r.detail = " " + digits(c, 3, 6) + " " + digits(c, 9, 6) + " " + digits(c, 15, 3);
    // Three digits can say up to 999, but a sector packs the user into 8 bits, and Block::key()
    // shifts it by 24 bits within 32.
    if (user > 255) {
        r.problem = "no such user";
    } else if (first > last) {
        r.problem = "first COO after last COO";
    } else {
        r.selection = m.cooSelection(user, std::uint32_t(first), std::uint32_t(last));
    }
}

// Initial and final date, DDMMAA each; 311299 as the final date is the end of the MFD.
void mfdByDate(const std::vector<unsigned char>& c, const PrinterDescription&, const Memories& m,
               Request& r) {
    // 15 is ESC, the two code letters and two dates of six digits.
    if (c.size() != 15 || !allDigits(c, 3)) {
        r.problem = "malformed date payload";
        return;
    }
    CommandDate from{number(c, 3, 2), number(c, 5, 2), 2000 + number(c, 7, 2)};
    CommandDate to{number(c, 9, 2), number(c, 11, 2), 2000 + number(c, 13, 2)};
    r.detail = " " + digits(c, 3, 6) + " " + digits(c, 9, 6);
    // Days are taken as the calendar counts them, so 31/04 is 01/05.
    const bool toEnd = digits(c, 9, 6) == "311299";
    // Only the plain ranges are checked, not the length of each month. 311299 passes as
    // 31/12/2099, the latest date the payload can express, so the order check below cannot refuse
    // it.
    if (from.day < 1 || from.day > 31 || from.month < 1 || from.month > 12 || to.day < 1 || to.day > 31 ||
        to.month < 1 || to.month > 12) {
        r.problem = "malformed date payload";
    } else if (daysSinceEpoch(from.year, from.month, from.day) > daysSinceEpoch(to.year, to.month, to.day)) {
        r.problem = "initial date after final date";
    } else {
        r.selection = m.dateSelection(from, to, toEnd);
    }
}

// The commands the printer knows: the code that follows ESC, whether a payload follows the code
// (its handler checks it) or the frame ends with it, and the handler.
struct CommandEntry {
    // Compared up to its terminating zero, so a code cannot itself contain a zero byte.
    const char* code;
    bool payload;
    Command command;
    CommandHandler handler;
};

// The order does not matter although "a" begins three other codes: an entry without payload must
// match the frame's whole length, so ESC 'a' 'F' does not match "a".
const CommandEntry kCommands[] = {
    {"\x13", false, Command::ConnectionTest, connectionTest},
    {"#(", false, Command::SerialNumber, text20<&PrinterDescription::serialNumber>},
    {"#:", false, Command::MfdSerialNumber, text20<&PrinterDescription::mfdSerialNumber>},
    {"#>", false, Command::MfdTotal, mfdTotal},
    {"#?", false, Command::MfdRemaining, mfdRemaining},
    {"#)", false, Command::SbVersion, sbVersion},
    {"#<", false, Command::Model, model},
    {"b", false, Command::Mf, fixedSelection<&Memories::mfSelection>},
    {"d", false, Command::Sb, fixedSelection<&Memories::sbSelection>},
    {"a", false, Command::MfdPhysical, fixedSelection<&Memories::physicalSelection>},
    {"aF", false, Command::MfdWhole, fixedSelection<&Memories::wholeSelection>},
    {"aC", true, Command::MfdByCoo, mfdByCoo},
    {"aD", true, Command::MfdByDate, mfdByDate},
};

// The entry of the command frame `c`, or null for a frame the printer does not know.
const CommandEntry* findCommand(const std::vector<unsigned char>& c) {
    if (c.empty() || c[0] != ESC) {
        return nullptr;
    }
    for (const CommandEntry& entry : kCommands) {
        const std::size_t n = std::strlen(entry.code);
        // A frame with a payload code but too few digits still matches here, so its handler
        // refuses it as malformed and it is not logged as unknown. The test also guarantees the n
        // bytes that the comparison reads.
        if (entry.payload ? c.size() < 1 + n : c.size() != 1 + n) {
            continue;
        }
        if (std::equal(
                c.begin() + 1, c.begin() + 1 + static_cast<long>(n), entry.code,
                [](unsigned char byte, char code) { return byte == static_cast<unsigned char>(code); })) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

// The handler only fills in the request; counting, faults, logging and answering are done here for
// every command alike. The faults are tried in a fixed order: unanswered, refuse_command, then
// query_nak.
void Printer::dispatch(const std::vector<unsigned char>& c, Micros at) {
    Request request;
    if (const CommandEntry* entry = findCommand(c)) {
        request.command = entry->command;
        entry->handler(c, m_description, m_memories, request);
    }
    const Command command = request.command;

    // Counted from 1 and before any fault is looked up, so unanswered, refused and unknown
    // commands take up an occurrence as well.
    const int occurrence = ++m_occurrences[command];
    const int anyOccurrence = ++m_anyOccurrences;
    LogEntry frame;
    frame.kind = LogEntry::Kind::Frame;
    frame.time = at;
    frame.bytes = m_frame;
    frame.verdict = std::string(commandName(command)) + request.detail;

    if (commandFault(FaultKind::Unanswered, command, occurrence, anyOccurrence)) {
        frame.verdict += ": not answered (fault unanswered)";
        record(frame);
        return;
    }
    const bool refused = commandFault(FaultKind::RefuseCommand, command, occurrence, anyOccurrence);
    if (command == Command::Unknown || !request.problem.empty() || refused) {
        frame.verdict += ": refused, " + (refused                       ? std::string("fault refuse_command")
                                          : command == Command::Unknown ? "unknown command"
                                                                        : request.problem);
        // A refusal caused by a fault is the printer's doing, so it is not held against the host.
        frame.hostError = !refused;
        record(frame);
        // A refusal still begins with ACK; its last byte, 01 in place of 00, tells it from an
        // accepted command.
        answer({ACK, 0x00, 0x01}, command, occurrence, at, "refused");
        return;
    }

    std::vector<unsigned char> reply{ACK};
    reply.insert(reply.end(), request.fields.begin(), request.fields.end());
    reply.push_back(0x00);
    reply.push_back(0x00);
    const bool nak = commandFault(FaultKind::QueryNak, command, occurrence, anyOccurrence);
    if (nak) {
        // Only the first byte changes: the fields and closing zeros are still sent after the NAK,
        // and no transfer starts.
        reply[0] = NAK;
        frame.verdict += ": answered with NAK (fault query_nak)";
    }
    record(frame);
    answer(reply, command, occurrence, at, nak ? "NAK" : "ACK");
    // Relies on the Command enumeration keeping the download commands together, from Mf to
    // MfdByDate; a value added between them would start a transfer too.
    if (!nak && command >= Command::Mf && command <= Command::MfdByDate) {
        // Must follow answer(): only then is m_txFree the time at which the answer's last byte has
        // left, any late_answer delay included.
        startTransfer(command, request.selection, c, m_txFree);
    }
}

void Printer::answer(std::vector<unsigned char> bytes, Command command, int occurrence, Micros at,
                     const std::string& verdict) {
    Micros earliest = at + Micros(m_description.timing.answerLatencyMs) * 1000;
    // Taken before queue() moves m_txFree, because the log entry below needs the start of the
    // answer.
    const Micros first = std::max(earliest, m_txFree);
    // A split at the end means no delay: the first queue() call then sends everything.
    std::size_t lateAt = bytes.size();
    Micros lateBy = 0;
    if (command != Command::Unknown || occurrence > 0) {
        // m_anyOccurrences still holds this command's number, since dispatch raised it just
        // before.
        if (const Fault* f = commandFault(FaultKind::LateAnswer, command, occurrence, m_anyOccurrences)) {
            // A fault built in code may leave the byte index at -1: the answer is late from its first byte.
            lateAt = static_cast<std::size_t>(std::clamp<long>(f->offset, 0, long(bytes.size())));
            lateBy = Micros(f->value) * 1000;
        }
    }
    // With a fault at offset 1 and a value of 200, the first byte leaves on time and the rest
    // starts 200 ms after it. At offset 0 this call queues nothing and returns the normal start,
    // from which the whole answer is delayed.
    const Micros end = queue(bytes.data(), lateAt, earliest);
    if (lateAt < bytes.size()) {
        queue(bytes.data() + lateAt, bytes.size() - lateAt, std::max(end, earliest) + lateBy);
    }
    LogEntry e;
    e.kind = LogEntry::Kind::Answer;
    e.time = lateAt == 0 ? first + lateBy : first;
    e.bytes = bytes;
    e.verdict = verdict + (lateBy ? " (fault late_answer)" : "");
    record(e);
}

}  // namespace sim
