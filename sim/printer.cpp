// The simulated fiscal printer (printer.h).
//
// Sections: logging; faults; the transport's side (bytes in, timers, bytes out); command frames and
// their answers; transfers (package production with the run-length encoder, sending, control
// packages).
#include "sim/printer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/crc.h"

namespace sim {

// ---------------------------------------------------------------------------------------------
// A running transfer: the selected raw bytes, encoded a piece at a time into packages.
struct Printer::Transfer {
    Transfer(const Memories& memories, const Selection& selection) : reader(memories, selection) {
        rle.SetOutput(encoded, sizeof encoded);
    }

    // The data of the next package: the header package first, then up to 4096 encoded bytes.
    void produce() {
        if (index == 0) {
            data = header;
            last = false;
            return;
        }
        while (pending.size() - pendingAt < kPackageData && !closed) {
            unsigned char raw[kSectorSize];
            const std::size_t n = reader.read(raw, sizeof raw);
            if (n == 0) {
                rle.CloseCompression();
                closed = true;
            } else {
                rle.Compress(raw, static_cast<unsigned int>(n), 65535);
            }
            // Keep the encoder's stream going across a fresh output buffer.
            pending.insert(pending.end(), encoded, encoded + rle.outputIndex);
            const WORD state = rle.rleState;
            rle.SetOutput(encoded, sizeof encoded);
            rle.rleState = state;
        }
        const std::size_t size = std::min(kPackageData, pending.size() - pendingAt);
        data.assign(pending.begin() + static_cast<long>(pendingAt),
                    pending.begin() + static_cast<long>(pendingAt + size));
        pendingAt += size;
        if (pendingAt >= 65536) {
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(pendingAt));
            pendingAt = 0;
        }
        last = size < kPackageData;
    }

    std::size_t record = 0;  // index into m_transfers
    int number = 0;
    Memories::Reader reader;
    RLE rle;
    unsigned char encoded[4096];
    std::vector<unsigned char> pending;
    std::size_t pendingAt = 0;
    bool closed = false;

    std::vector<unsigned char> header;  // package 0's data
    long index = 0;                     // the package in hand
    std::vector<unsigned char> data;
    bool last = false;
    int tries = 0;          // sends of the package in hand
    int previousSends = 0;  // sends of the one before it

    Micros started = 0;               // the end of the command's answer
    Micros packageEnd = 0;            // when the last byte of the package in hand is on the wire
    std::vector<Micros> turnarounds;  // per package acknowledged
};

// ---------------------------------------------------------------------------------------------
// Logging.

namespace {

const char* kindName(LogEntry::Kind kind) {
    switch (kind) {
        case LogEntry::Kind::Frame:
            return "frame";
        case LogEntry::Kind::Answer:
            return "answer";
        case LogEntry::Kind::Package:
            return "package";
        case LogEntry::Kind::Control:
            return "control";
        case LogEntry::Kind::Noise:
            return "noise";
        case LogEntry::Kind::Event:
            return "event";
    }
    return "?";
}

std::string hex(const std::vector<unsigned char>& bytes, std::size_t max) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        s += b;
    }
    if (bytes.size() > max) {
        s += " ...";
    }
    return s;
}

std::string digits(const std::vector<unsigned char>& c, std::size_t from, std::size_t count) {
    return std::string(c.begin() + static_cast<long>(from), c.begin() + static_cast<long>(from + count));
}

bool allDigits(const std::vector<unsigned char>& c, std::size_t from) {
    for (std::size_t i = from; i < c.size(); ++i) {
        if (c[i] < '0' || c[i] > '9') {
            return false;
        }
    }
    return true;
}

int number(const std::vector<unsigned char>& c, std::size_t from, std::size_t count) {
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        v = v * 10 + (c[from + i] - '0');
    }
    return v;
}

void padded(std::vector<unsigned char>& out, const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(i < text.size() ? static_cast<unsigned char>(text[i]) : ' ');
    }
}

}  // namespace

std::string formatSummary(const TransferRecord& r) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "summary: %ld packages, %ld sent again, %.3f s, turnaround median %.1f ms, p99 %.1f ms",
                  r.packages, r.resends, double(r.duration) / 1e6, double(r.turnaroundMedian) / 1e3,
                  double(r.turnaroundP99) / 1e3);
    return text;
}

std::string formatLogEntry(const LogEntry& e) {
    char head[96];
    std::snprintf(head, sizeof head, "%12.3f ms %-7s", double(e.time) / 1000.0, kindName(e.kind));
    std::string s = head;
    if (e.transfer > 0) {
        s += " transfer " + std::to_string(e.transfer);
    }
    if (e.package >= 0) {
        s += " package " + std::to_string(e.package);
    }
    if (e.sequence >= 0) {
        s += " seq " + std::to_string(e.sequence);
    }
    if (e.size >= 0) {
        s += " size " + std::to_string(e.size);
    }
    if (e.resend) {
        s += " resend";
    }
    if (!e.bytes.empty()) {
        s += " [" + hex(e.bytes, 48) + "]";
    }
    s += ": " + e.verdict;
    if (e.hostError) {
        s += " (ERROR from the other end)";
    }
    return s;
}

bool parseLogLine(const std::string& text, LogLine& line) {
    const std::size_t ms = text.find(" ms ");
    const std::size_t colon = text.find(": ", ms);
    if (ms == std::string::npos || colon == std::string::npos)
        return false;
    const std::string head = text.substr(ms + 4, colon - ms - 4);
    static const LogEntry::Kind kinds[] = {LogEntry::Kind::Frame,   LogEntry::Kind::Answer,
                                           LogEntry::Kind::Package, LogEntry::Kind::Control,
                                           LogEntry::Kind::Noise,   LogEntry::Kind::Event};
    bool known = false;
    for (LogEntry::Kind kind : kinds)
        if (head.compare(0, std::strlen(kindName(kind)), kindName(kind)) == 0) {
            line.kind = kind;
            known = true;
        }
    if (!known)
        return false;
    const std::size_t open = head.find('['), close = head.find(']', open);
    line.byteCount =
        open == std::string::npos || close == std::string::npos || close == open + 1 ? 0 : (close - open) / 3;
    const std::size_t size = head.find(" size ");
    line.size = size == std::string::npos ? -1 : std::atol(head.c_str() + size + 6);
    line.resend = head.find(" resend") != std::string::npos;
    line.verdict = text.substr(colon + 2);
    return true;
}

void Printer::record(LogEntry entry) {
    if (m_sink) {
        m_sink(entry);
    }
    if (m_keepLog) {
        m_log.push_back(std::move(entry));
    }
}

std::vector<LogEntry> Printer::entries(LogEntry::Kind kind) const {
    std::vector<LogEntry> out;
    for (const LogEntry& e : m_log) {
        if (e.kind == kind) {
            out.push_back(e);
        }
    }
    return out;
}

std::size_t Printer::hostErrors() const {
    return static_cast<std::size_t>(
        std::count_if(m_log.begin(), m_log.end(), [](const LogEntry& e) { return e.hostError; }));
}

bool Printer::writeLog(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        return false;
    }
    for (const LogEntry& e : m_log) {
        std::fprintf(f, "%s\n", formatLogEntry(e).c_str());
    }
    return std::fclose(f) == 0;
}

// ---------------------------------------------------------------------------------------------
// Faults.

Printer::Printer(const PrinterDescription& description)
    : m_description(description), m_memories(description), m_faults(description.faults) {}

Printer::~Printer() = default;

void Printer::addFault(const Fault& fault) {
    m_faults.push_back(fault);
}

const Fault* Printer::commandFault(FaultKind kind, Command command, int occurrence, int anyOccurrence) {
    for (std::size_t i = 0; i < m_faults.size(); ++i) {
        const Fault& f = m_faults[i];
        if (f.kind != kind || (!f.anyCommand && f.command != command)) {
            continue;
        }
        const int n = f.anyCommand ? anyOccurrence : occurrence;
        if (n >= f.occurrence && n < f.occurrence + f.times) {
            return &f;
        }
    }
    return nullptr;
}

const Fault* Printer::packageFault(FaultKind kind) {
    for (std::size_t i = 0; i < m_faults.size(); ++i) {
        const Fault& f = m_faults[i];
        if (f.kind != kind || f.package != m_transfer->index ||
            (f.transfer != 0 && f.transfer != m_transfer->number)) {
            continue;
        }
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
    Micros end = std::max(earliest, m_txFree);
    for (std::size_t i = 0; i < count; ++i) {
        if (m_paced) {
            end = m_txPacer.next(earliest + pc::wireTime(1, kFrameBits, m_baud), kFrameBits, m_baud);
        }
        m_output.push_back(Outgoing{bytes[i], end, m_baud});
    }
    m_txFree = std::max(m_txFree, end);
    return end;
}

bool Printer::takeOutput(Micros now, Outgoing& out) {
    advance(now);
    if (m_output.empty() || m_output.front().at > now) {
        return false;
    }
    out = m_output.front();
    m_output.pop_front();
    return true;
}

Micros Printer::nextOutput() const {
    return m_output.empty() ? kNever : m_output.front().at;
}

Micros Printer::nextDeadline() const {
    Micros d = std::min(m_gapDeadline, m_deadline);
    if (m_state == State::SwitchPause && m_baud != kDataBaud) {
        d = std::min(d, m_txFree);
    }
    return d;
}

void Printer::advance(Micros now) {
    for (Micros d = nextDeadline(); d <= now; d = nextDeadline()) {
        timer(d);
    }
}

void Printer::receive(unsigned char byte, Micros at) {
    advance(at);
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
    if (!halfRead) {
        m_gapDeadline = kNever;
    }
}

void Printer::timer(Micros at) {
    if (m_gapDeadline <= at) {
        m_gapDeadline = kNever;
        if (m_state == State::Commands) {
            if (m_frameState == FrameState::LengthLow || m_frameState == FrameState::LengthHigh ||
                m_frameState == FrameState::Body) {
                frameRejected("incomplete frame", at);
            }
            m_frameState = FrameState::WaitStart;
        } else if (m_state == State::AwaitingControl && !m_control.empty()) {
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
    if (m_state == State::SwitchPause && m_baud != kDataBaud && m_txFree <= at) {
        m_baud = kDataBaud;  // the answer has gone out at 9600
        return;
    }
    if (m_deadline <= at) {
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
            flushNoise(at);
            m_frame.assign(1, byte);
            m_frameState = FrameState::LengthLow;
            return;
        case FrameState::LengthLow:
            m_frame.push_back(byte);
            m_frameState = FrameState::LengthHigh;
            return;
        case FrameState::LengthHigh:
            m_frame.push_back(byte);
            m_frameLength = m_frame[1] | std::size_t(m_frame[2]) << 8;
            // A frame holds at most 64 bytes: 59 command bytes and the checksum.
            if (m_frameLength < 2 || m_frameLength > 61) {
                frameRejected("bad length " + std::to_string(m_frameLength), at);
                m_frameState = FrameState::Discard;
                return;
            }
            m_frameState = FrameState::Body;
            return;
        case FrameState::Body:
            m_frame.push_back(byte);
            if (m_frame.size() == 3 + m_frameLength) {
                frameDone(at);
            }
            return;
        case FrameState::Discard:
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
    answer({NAK, 0x00, 0x00}, Command::Unknown, 0, at, "NAK");
}

void Printer::frameDone(Micros at) {
    const std::size_t n = m_frameLength - 2;
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += m_frame[3 + i];
    }
    const unsigned sent = m_frame[3 + n] | unsigned(m_frame[4 + n]) << 8;
    if ((sum & 0xFFFF) != sent) {
        frameRejected("bad checksum", at);
        m_frameState = FrameState::Discard;  // what follows may be the rest of a longer frame
        return;
    }
    m_frameState = FrameState::WaitStart;
    dispatch(std::vector<unsigned char>(m_frame.begin() + 3, m_frame.begin() + 3 + static_cast<long>(n)), at);
}

void Printer::dispatch(const std::vector<unsigned char>& c, Micros at) {
    const PrinterDescription& d = m_description;
    Command command = Command::Unknown;
    std::string problem;  // a known command with a payload that cannot be carried out
    Selection selection;
    std::string detail;

    if (c.size() >= 2 && c[0] == ESC && c[1] == 0x13 && c.size() == 2) {
        command = Command::ConnectionTest;
    } else if (c.size() == 3 && c[0] == ESC && c[1] == '#') {
        switch (c[2]) {
            case '(':
                command = Command::SerialNumber;
                break;
            case ':':
                command = Command::MfdSerialNumber;
                break;
            case '>':
                command = Command::MfdTotal;
                break;
            case '?':
                command = Command::MfdRemaining;
                break;
            case ')':
                command = Command::SbVersion;
                break;
            case '<':
                command = Command::Model;
                break;
            default:
                break;
        }
    } else if (c.size() == 2 && c[0] == ESC && c[1] == 'b') {
        command = Command::Mf;
        selection = m_memories.mfSelection();
    } else if (c.size() == 2 && c[0] == ESC && c[1] == 'd') {
        command = Command::Sb;
        selection = m_memories.sbSelection();
    } else if (c.size() == 2 && c[0] == ESC && c[1] == 'a') {
        command = Command::MfdPhysical;
        selection = m_memories.physicalSelection();
    } else if (c.size() == 3 && c[0] == ESC && c[1] == 'a' && c[2] == 'F') {
        command = Command::MfdWhole;
        selection = m_memories.wholeSelection();
    } else if (c.size() >= 3 && c[0] == ESC && c[1] == 'a' && c[2] == 'C') {
        command = Command::MfdByCoo;
        if (c.size() != 18 || !allDigits(c, 3)) {
            problem = "malformed COO payload";
        } else {
            const int first = number(c, 3, 6), last = number(c, 9, 6), user = number(c, 15, 3);
            detail = " " + digits(c, 3, 6) + " " + digits(c, 9, 6) + " " + digits(c, 15, 3);
            if (user > 255) {
                problem = "no such user";
            } else if (first > last) {
                problem = "first COO after last COO";
            } else {
                selection = m_memories.cooSelection(user, std::uint32_t(first), std::uint32_t(last));
            }
        }
    } else if (c.size() >= 3 && c[0] == ESC && c[1] == 'a' && c[2] == 'D') {
        command = Command::MfdByDate;
        if (c.size() != 15 || !allDigits(c, 3)) {
            problem = "malformed date payload";
        } else {
            CommandDate from{number(c, 3, 2), number(c, 5, 2), 2000 + number(c, 7, 2)};
            CommandDate to{number(c, 9, 2), number(c, 11, 2), 2000 + number(c, 13, 2)};
            detail = " " + digits(c, 3, 6) + " " + digits(c, 9, 6);
            // Days are taken as the calendar counts them, so 31/04 is 01/05.
            const bool toEnd = digits(c, 9, 6) == "311299";
            if (from.day < 1 || from.day > 31 || from.month < 1 || from.month > 12 || to.day < 1 ||
                to.day > 31 || to.month < 1 || to.month > 12) {
                problem = "malformed date payload";
            } else if (daysSinceEpoch(from.year, from.month, from.day) >
                       daysSinceEpoch(to.year, to.month, to.day)) {
                problem = "initial date after final date";
            } else {
                selection = m_memories.dateSelection(from, to, toEnd);
            }
        }
    }

    const int occurrence = ++m_occurrences[command];
    const int anyOccurrence = ++m_anyOccurrences;
    LogEntry frame;
    frame.kind = LogEntry::Kind::Frame;
    frame.time = at;
    frame.bytes = m_frame;
    frame.verdict = std::string(commandName(command)) + detail;

    if (commandFault(FaultKind::Unanswered, command, occurrence, anyOccurrence)) {
        frame.verdict += ": not answered (fault unanswered)";
        record(frame);
        return;
    }
    const bool refused = commandFault(FaultKind::RefuseCommand, command, occurrence, anyOccurrence);
    if (command == Command::Unknown || !problem.empty() || refused) {
        frame.verdict += ": refused, " + (refused                       ? std::string("fault refuse_command")
                                          : command == Command::Unknown ? "unknown command"
                                                                        : problem);
        frame.hostError = !refused;
        record(frame);
        answer({ACK, 0x00, 0x01}, command, occurrence, at, "refused");
        return;
    }

    std::vector<unsigned char> reply{ACK};
    switch (command) {
        case Command::SerialNumber:
            padded(reply, d.serialNumber, 20);
            break;
        case Command::MfdSerialNumber:
            padded(reply, d.mfdSerialNumber, 20);
            break;
        case Command::MfdTotal:
        case Command::MfdRemaining: {
            char ten[16];
            std::snprintf(ten, sizeof ten, "%010lu",
                          static_cast<unsigned long>(command == Command::MfdTotal ? m_memories.total()
                                                                                  : m_memories.remaining()));
            padded(reply, ten, 10);
            break;
        }
        case Command::SbVersion:
            for (int i = 0; i < 3; ++i) {
                reply.push_back(static_cast<unsigned char>((d.sbVersion[2 * i] - '0') << 4 |
                                                           (d.sbVersion[2 * i + 1] - '0')));
            }
            break;
        case Command::Model:
            padded(reply, "", 15);  // positions 1-15: other fields of the printer, spaces here
            padded(reply, d.model, 20);
            padded(reply, "", 7);
            break;
        default:
            break;
    }
    reply.push_back(0x00);
    reply.push_back(0x00);
    const bool nak = commandFault(FaultKind::QueryNak, command, occurrence, anyOccurrence);
    if (nak) {
        reply[0] = NAK;
        frame.verdict += ": answered with NAK (fault query_nak)";
    }
    record(frame);
    answer(reply, command, occurrence, at, nak ? "NAK" : "ACK");
    if (!nak && command >= Command::Mf && command <= Command::MfdByDate) {
        startTransfer(command, selection, c, m_txFree);
    }
}

void Printer::answer(std::vector<unsigned char> bytes, Command command, int occurrence, Micros at,
                     const std::string& verdict) {
    Micros earliest = at + Micros(m_description.timing.answerLatencyMs) * 1000;
    const Micros first = std::max(earliest, m_txFree);
    std::size_t lateAt = bytes.size();
    Micros lateBy = 0;
    if (command != Command::Unknown || occurrence > 0) {
        if (const Fault* f = commandFault(FaultKind::LateAnswer, command, occurrence, m_anyOccurrences)) {
            // A fault built in code may leave the byte index at -1: the answer is late from its first byte.
            lateAt = static_cast<std::size_t>(std::clamp<long>(f->offset, 0, long(bytes.size())));
            lateBy = Micros(f->value) * 1000;
        }
    }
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

// ---------------------------------------------------------------------------------------------
// Transfers.

void Printer::startTransfer(Command command, const Selection& selection,
                            const std::vector<unsigned char>& payload, Micros answerEnd) {
    TransferRecord r;
    r.number = static_cast<int>(m_transfers.size()) + 1;
    r.command = command;
    r.selection = selection;
    const std::uint64_t raw = selection.rawLength();
    r.defectApplies =
        m_description.hasFirmwareDefect() &&
        (command == Command::MfdWhole || command == Command::MfdByCoo || command == Command::MfdByDate) &&
        raw > 0 && raw % kPackageData == 0;
    m_transfers.push_back(r);

    m_transfer.reset(new Transfer(m_memories, selection));
    m_transfer->record = m_transfers.size() - 1;
    m_transfer->number = r.number;
    m_transfer->started = answerEnd;
    // Package 0 is never stored by the host: the command, the raw length and who sends it.
    std::vector<unsigned char>& h = m_transfer->header;
    h.assign(payload.begin(), payload.end());
    h.resize(20, 0x00);
    for (int i = 0; i < 8; ++i) {
        h.push_back(static_cast<unsigned char>(raw >> (8 * i)));
    }
    padded(h, m_description.serialNumber, 20);
    padded(h, m_description.model, 20);
    h.resize(kPackageData, 0x00);

    m_state = State::SwitchPause;
    m_deadline = answerEnd + Micros(m_description.timing.switchPauseMs) * 1000;
    LogEntry e;
    e.kind = LogEntry::Kind::Event;
    e.time = answerEnd;
    e.transfer = r.number;
    e.verdict = std::string("transfer of ") + commandName(command) + ": " + std::to_string(raw) +
                " raw bytes from " + std::to_string(selection.start) +
                (r.defectApplies ? ", last package to be withheld" : "");
    record(e);
}

void Printer::sendPackage(Micros at, bool resend) {
    Transfer& t = *m_transfer;
    TransferRecord& r = m_transfers[t.record];
    if (!resend) {
        t.produce();
    }
    for (const Fault& f : m_faults) {
        if (f.kind == FaultKind::SilentFrom && t.index >= f.package &&
            (f.transfer == 0 || f.transfer == t.number)) {
            return endTransfer(TransferRecord::End::Silenced,
                               "silent from package " + std::to_string(f.package) + " (fault silent_from)",
                               at);
        }
    }
    if (t.last && r.defectApplies) {
        return endTransfer(TransferRecord::End::Withheld, "last package withheld (firmware defect)", at);
    }
    ++t.tries;
    ++r.sends;
    if (resend)
        ++r.resends;
    std::string faults;
    const std::size_t size = t.data.size();
    std::vector<unsigned char> wire{STX, static_cast<unsigned char>(t.index & 0xFF),
                                    static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8)};
    if (const Fault* f = packageFault(FaultKind::SequenceJump)) {
        wire[1] = static_cast<unsigned char>(wire[1] + f->value);
        faults += " sequence_jump";
    }
    if (const Fault* f = packageFault(FaultKind::OversizeLength)) {
        wire[2] = static_cast<unsigned char>(f->value);
        wire[3] = static_cast<unsigned char>(f->value >> 8);
        faults += " oversize_length";
    }
    wire.insert(wire.end(), t.data.begin(), t.data.end());
    WORD crc = CCRC::CalcCRC16(static_cast<const void*>(wire.data()), static_cast<unsigned int>(wire.size()));
    if (packageFault(FaultKind::BadCrc)) {
        crc = static_cast<WORD>(crc ^ 0x5A5A);
        faults += " bad_crc";
    }
    wire.push_back(static_cast<unsigned char>(crc));
    wire.push_back(static_cast<unsigned char>(crc >> 8));

    Micros earliest = at;
    if (const Fault* f = packageFault(FaultKind::GarbageBefore)) {
        const std::vector<unsigned char> garbage(static_cast<std::size_t>(f->value), 0xAA);
        earliest = queue(garbage.data(), garbage.size(), earliest);
        faults += " garbage_before";
    }
    const Micros first = std::max(earliest, m_txFree);
    Micros end;
    if (const Fault* f = packageFault(FaultKind::PauseInside)) {
        const std::size_t cut =
            f->offset > 0 ? std::min<std::size_t>(std::size_t(f->offset), wire.size()) : wire.size() / 2;
        end = queue(wire.data(), cut, earliest);
        end = queue(wire.data() + cut, wire.size() - cut, end + Micros(f->value) * 1000);
        faults += " pause_inside";
    } else {
        end = queue(wire.data(), wire.size(), earliest);
    }

    LogEntry e;
    e.kind = LogEntry::Kind::Package;
    e.time = first;
    e.bytes.assign(wire.begin(), wire.begin() + 4);
    e.transfer = t.number;
    e.package = t.index;
    e.sequence = wire[1];
    e.size = static_cast<long>(size);
    e.resend = resend;
    e.verdict = faults.empty() ? "sent" : "sent with fault" + faults;
    record(e);

    m_state = State::AwaitingControl;
    m_control.clear();
    m_deadline = end + Micros(m_description.timing.resendMs) * 1000;
    t.packageEnd = end;
}

void Printer::nextPackage(Micros at) {
    Transfer& t = *m_transfer;
    t.previousSends = t.tries;
    t.tries = 0;
    ++t.index;
    sendPackage(at, false);
}

void Printer::handleControlByte(unsigned char byte, Micros at) {
    if (m_control.empty() && byte != STX) {
        if (m_noise.empty()) {
            m_noiseAt = at;
        }
        m_noise.push_back(byte);
        return;
    }
    flushNoise(at);
    m_control.push_back(byte);
    if (m_control.size() == 5) {
        controlDone(at);
    }
}

void Printer::controlDone(Micros at) {
    Transfer& t = *m_transfer;
    const std::vector<unsigned char> c = m_control;
    m_control.clear();
    LogEntry e;
    e.kind = LogEntry::Kind::Control;
    e.time = at;
    e.bytes = c;
    e.transfer = t.number;
    e.package = t.index;
    e.sequence = c[1];
    const WORD crc = CCRC::CalcCRC16(static_cast<const void*>(c.data()), 3);
    const unsigned char ackSequence = static_cast<unsigned char>(t.index + 1);
    const unsigned char nakSequence = static_cast<unsigned char>(t.index - 1);
    if (crc != (c[3] | WORD(c[4]) << 8)) {
        e.verdict = "bad CRC: not heard";
        e.hostError = true;
        return record(e);
    }
    if (c[2] == ACK && c[1] == ackSequence) {
        if (packageFault(FaultKind::AckNotHeard)) {
            e.verdict = "acknowledgement not heard (fault ack_not_heard)";
            return record(e);
        }
        e.verdict = "acknowledged";
        record(e);
        m_deadline = kNever;
        t.turnarounds.push_back(at > t.packageEnd ? at - t.packageEnd : 0);
        ++m_transfers[t.record].packages;
        if (packageFault(FaultKind::DuplicatePackage)) {
            return sendPackage(at, true);
        }
        if (t.last) {
            return endTransfer(TransferRecord::End::Completed, "transfer complete", at);
        }
        return nextPackage(at);
    }
    if (c[2] == ACK && c[1] == static_cast<unsigned char>(t.index) && t.previousSends > 1) {
        // The previous package went out more than once; this answers one of its copies.
        e.verdict = "late acknowledgement of the package before: ignored";
        return record(e);
    }
    // A refusal names the last package the host accepted: the one before this. Before package 0
    // has been accepted the host has no sequence of this transfer to send. Once this package has
    // gone out more than once, the host may have accepted an earlier copy whose acknowledgement was
    // lost, and then refuses a spoilt copy with this package's own sequence.
    if (c[2] == NAK && (c[1] == nakSequence || t.index == 0 ||
                        (c[1] == static_cast<unsigned char>(t.index) && t.tries > 1))) {
        e.verdict = "refused: sent again";
        record(e);
        m_deadline = kNever;
        return sendPackage(at, true);
    }
    e.verdict =
        c[2] == ACK || c[2] == NAK ? "wrong sequence: not heard" : "unknown control command: not heard";
    e.hostError = true;
    record(e);
}

void Printer::endTransfer(TransferRecord::End end, const std::string& why, Micros at) {
    TransferRecord& r = m_transfers[m_transfer->record];
    r.end = end;
    LogEntry e;
    e.kind = LogEntry::Kind::Event;
    e.time = at;
    e.transfer = m_transfer->number;
    e.package = m_transfer->index;
    e.verdict = why;
    record(e);

    r.duration = at - m_transfer->started;
    std::vector<Micros>& turnarounds = m_transfer->turnarounds;
    if (!turnarounds.empty()) {
        std::sort(turnarounds.begin(), turnarounds.end());
        r.turnaroundMedian = turnarounds[(turnarounds.size() - 1) / 2];
        // The nearest rank: the smallest value at or above 99% of the samples.
        const std::size_t rank = (turnarounds.size() * 99 + 99) / 100;
        r.turnaroundP99 = turnarounds[std::max<std::size_t>(rank, 1) - 1];
    }
    e.verdict = formatSummary(r);
    record(e);
    m_transfer.reset();
    m_state = State::Commands;
    m_frameState = FrameState::WaitStart;
    m_control.clear();
    m_deadline = kNever;
    m_baud = kCommandBaud;
}

}  // namespace sim
