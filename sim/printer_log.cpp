// The simulated printer's log (printer.h): its entries, their text form and the summary line of
// each transfer, read back by the tests and written by ecfsim.
#include <cstdio>
#include <cstring>

#include "sim/printer.h"

namespace sim {

namespace {

// Turns log entries into single text lines and reads such lines back, and stores the entries the
// printer produces. The writer and the reader share the kind words below and the markers between
// the fields, so a change to one side has to be matched on the other. Recording feeds the sink and
// the kept log; the queries and the file writer see only the kept log.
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

// The first byte takes two characters and the others three, so n bytes between brackets span 3n
// positions from '[' to ']'; parseLogLine counts on this.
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

}  // namespace

std::string formatSummary(const TransferRecord& r) {
    char text[160];
    // Times are held in microseconds: 1e6 gives seconds, 1e3 milliseconds.
    std::snprintf(text, sizeof text,
                  "summary: %ld packages, %ld sent again, %.3f s, turnaround median %.1f ms, p99 %.1f ms",
                  r.packages, r.resends, double(r.duration) / 1e6, double(r.turnaroundMedian) / 1e3,
                  double(r.turnaroundP99) / 1e3);
    std::string summary = text;
    if (r.heldUp > 0) {
        std::snprintf(text, sizeof text, ", held up %ld time%s, longest %.1f ms", r.heldUp,
                      r.heldUp == 1 ? "" : "s", double(r.longestHold) / 1e3);
        summary += text;
    }
    return summary;
}

std::string formatLogEntry(const LogEntry& e) {
    char head[96];
    std::snprintf(head, sizeof head, "%12.3f ms %-7s", double(e.time) / 1000.0, kindName(e.kind));
    std::string s = head;
    if (e.transfer > 0) {
        s += " transfer " + std::to_string(e.transfer);
    }
    // Package, sequence and size use a negative value for "absent", because 0 is a real value for
    // them; a transfer number counts from 1, so 0 means none there.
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

// On false, `line` is left as it was. Transfer, package and sequence are not read back, and the
// suffix about the other end's error stays part of the verdict.
bool parseLogLine(const std::string& text, LogLine& line) {
    const std::size_t ms = text.find(" ms ");
    // The first ": " ends the head, so a verdict with its own colon, such as "bad CRC: not heard",
    // comes back whole.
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
    // "[02 05]" has its brackets 6 apart, giving 2 bytes. A list cut at 48 bytes ends in " ...",
    // and (144 + 4) / 3 gives 49, whatever the real length.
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
    // The sink goes first because the entry is moved from when it is kept.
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
    // Closing flushes what is still buffered, so its result is part of the answer.
    return std::fclose(f) == 0;
}

}  // namespace sim
