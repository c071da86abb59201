// A downloading host written from the wire formats alone, for tests of the simulated printer core:
// it frames commands, reads answers, takes packages (start byte, length up to 4096, no gap above
// 100 ms), checks their CRC and sequence, answers with control packages as a policy decides, and
// expands the data with the project's run-length decoder. It drives sim::Printer directly on a
// virtual time line (microseconds), without a line or a machine.
#ifndef TESTS_SUPPORT_SIM_HOST_H
#define TESTS_SUPPORT_SIM_HOST_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "codec/rle.h"
#include "sim/printer.h"

namespace simtest {

using sim::Micros;

inline std::vector<unsigned char> bytesOf(const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

// 02, n + 2 (LE), the command, the sum of the command bytes (LE).
inline std::vector<unsigned char> frame(const std::vector<unsigned char>& command) {
    std::vector<unsigned char> f{0x02, static_cast<unsigned char>(command.size() + 2),
                                 static_cast<unsigned char>((command.size() + 2) >> 8)};
    unsigned sum = 0;
    for (unsigned char c : command) {
        f.push_back(c);
        sum += c;
    }
    f.push_back(static_cast<unsigned char>(sum));
    f.push_back(static_cast<unsigned char>(sum >> 8));
    return f;
}

inline std::vector<unsigned char> control(unsigned char sequence, unsigned char command) {
    std::vector<unsigned char> c{0x02, sequence, command};
    const WORD crc = CCRC::CalcCRC16(static_cast<const void*>(c.data()), 3);
    c.push_back(static_cast<unsigned char>(crc));
    c.push_back(static_cast<unsigned char>(crc >> 8));
    return c;
}

struct Received {
    int sequence = 0;
    std::size_t size = 0;
    bool crcOk = false;
    Micros at = 0;  // when its last byte arrived
};

enum class Reply { Ack, Nak, Silent };

struct DownloadResult {
    std::vector<Received> packages;   // every package taken, repeats included
    std::vector<unsigned char> data;  // expanded data of the new packages after package 0
    bool complete = false;            // a short package was taken
    long discarded = 0;               // bytes dropped as no package (garbage, bad length, gaps)
    Micros end = 0;
};

class CoreHost {
  public:
    explicit CoreHost(sim::Printer& printer) : m_printer(printer) {}

    Micros now = 1000000;

    // Sends bytes to the printer from `now` on, `characterTime` apart (default: 9600 baud).
    void send(const std::vector<unsigned char>& bytes, Micros characterTime = 1042) {
        for (unsigned char b : bytes) {
            now += characterTime;
            collect(now);
            m_printer.receive(b, now);
        }
    }

    // Everything the printer sends up to `until`.
    std::vector<sim::Outgoing> runUntil(Micros until) {
        collect(until);
        now = std::max(now, until);
        std::vector<sim::Outgoing> out;
        out.swap(m_received);
        return out;
    }

    // One command exchange: the frame, then whatever comes within `wait` of its last byte.
    std::vector<unsigned char> command(const std::vector<unsigned char>& payload, Micros wait = 500000) {
        return exchange(frame(payload), wait);
    }
    std::vector<unsigned char> exchange(const std::vector<unsigned char>& bytes, Micros wait = 500000) {
        send(bytes);
        std::vector<unsigned char> answer;
        for (const sim::Outgoing& o : runUntil(now + wait)) {
            answer.push_back(o.byte);
        }
        return answer;
    }

    // A download command and the transfer after it. `policy` answers each package taken (with how
    // many times a package of that sequence has been seen); the default acknowledges everything.
    // Ends `closingWait` after the short package, or `limit` after the last package taken.
    DownloadResult download(const std::vector<unsigned char>& payload,
                            std::function<Reply(const Received&, int)> policy = nullptr,
                            Micros limit = 30000000, Micros closingWait = 6000000) {
        DownloadResult r;
        const std::vector<unsigned char> answer = command(payload, 20000);
        if (answer.size() < 3 || answer[0] != 0x06 || (answer[2] & 1)) {
            return r;
        }
        std::vector<std::pair<unsigned char, Micros>> buffer;
        int expected = 0;
        int lastAccepted = 0;
        bool first = false;
        std::vector<int> seen(256, 0);
        RLE rle;
        std::vector<unsigned char> expanded(8192);
        Micros lastPackage = now;
        Micros lastByte = now;
        bool lastBlock = false;
        Micros lastBlockAt = 0;
        while (true) {
            sim::Outgoing o;
            if (!m_received.empty()) {
                // Bytes that came while a control package was going out.
                o = m_received.front();
                m_received.erase(m_received.begin());
            } else {
                const Micros next = std::min(m_printer.nextOutput(), m_printer.nextDeadline());
                const Micros stop = lastBlock ? lastBlockAt + closingWait : lastPackage + limit;
                if (next > stop) {
                    now = stop;
                    break;
                }
                now = std::max(now, next);
                m_printer.advance(now);
                if (!m_printer.takeOutput(now, o)) {
                    continue;
                }
            }
            // A gap of more than 100 ms inside a package drops what was buffered.
            if (!buffer.empty() && o.at - lastByte > 100000) {
                r.discarded += static_cast<long>(buffer.size());
                buffer.clear();
            }
            lastByte = o.at;
            if (buffer.empty() && o.byte != 0x02) {
                ++r.discarded;
                continue;
            }
            buffer.emplace_back(o.byte, o.at);
            if (buffer.size() < 4) {
                continue;
            }
            const std::size_t size = buffer[2].first | std::size_t(buffer[3].first) << 8;
            if (size > 4096) {
                r.discarded += static_cast<long>(buffer.size());
                buffer.clear();
                continue;
            }
            if (buffer.size() < size + 6) {
                continue;
            }
            std::vector<unsigned char> p;
            for (auto& b : buffer) {
                p.push_back(b.first);
            }
            buffer.clear();
            Received got;
            got.sequence = p[1];
            got.size = size;
            got.at = o.at;
            const WORD crc =
                CCRC::CalcCRC16(static_cast<const void*>(p.data()), static_cast<unsigned>(size + 4));
            got.crcOk = crc == (p[size + 4] | WORD(p[size + 5]) << 8);
            r.packages.push_back(got);
            lastPackage = now;
            const int times = ++seen[got.sequence];
            const Reply reply = policy ? policy(got, times) : Reply::Ack;
            if (reply == Reply::Silent) {
                continue;
            }
            if (!got.crcOk || reply == Reply::Nak) {
                send(control(static_cast<unsigned char>(lastAccepted), 0x15), 87);
                continue;
            }
            const bool repeat = got.sequence == ((expected + 255) & 0xFF);
            if (got.sequence != expected && !repeat) {
                r.end = now;
                return r;  // out of sequence: the transfer fails without a reply
            }
            lastAccepted = got.sequence;
            send(control(static_cast<unsigned char>(got.sequence + 1), 0x06), 87);
            expected = (got.sequence + 1) & 0xFF;
            if (got.sequence == 0 && !first) {
                first = true;
            } else if (!repeat) {
                const WORD state = rle.rleState;
                rle.SetOutput(expanded.data(), static_cast<unsigned>(expanded.size()));
                rle.rleState = state;
                rle.StartDecompression(p.data() + 4, static_cast<unsigned>(size));
                while (rle.Decompress(true)) {
                    r.data.insert(r.data.end(), expanded.begin(), expanded.begin() + rle.outputIndex);
                }
            }
            if (size < 4096) {
                lastBlock = true;
                lastBlockAt = now;
                r.complete = true;
            }
        }
        r.end = now;
        return r;
    }

  private:
    void collect(Micros until) {
        sim::Outgoing o;
        while (m_printer.takeOutput(until, o)) {
            m_received.push_back(o);
        }
        m_printer.advance(until);
    }

    sim::Printer& m_printer;
    std::vector<sim::Outgoing> m_received;
};

}  // namespace simtest

#endif
