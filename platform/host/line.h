// A serial line: what is at the other end of one COM port's cable.
//
// The emulated UART (uart16550.h) hands every transmitted byte to its line and takes received
// bytes from it; the line is a host serial device, a TCP serial server, or the simulated printer
// (registered by the program, see pc/machine.h's registerLineKind). Time is the machine's clock in
// microseconds.
#ifndef PLATFORM_LINE_H
#define PLATFORM_LINE_H

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace pc {

// Machine time: microseconds since the machine started.
typedef std::uint64_t Micros;
constexpr Micros kNever = std::numeric_limits<Micros>::max();

// What the UART is programmed to: speed from the divisor (115200 / divisor), character format
// from LCR, the modem control outputs from MCR.
struct LineSettings {
    unsigned long baud = 9600;
    int dataBits = 8;   // 5..8
    char parity = 'N';  // 'N', 'O', 'E', 'M' (mark), 'S' (space)
    int stopBits = 1;   // 1 or 2
    bool dtr = false;
    bool rts = false;

    // Bits of one character on the wire: start, data, parity, stop.
    int frameBits() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
    // The time of `characters` back-to-back characters at this speed, rounded up once to a whole
    // microsecond (see wireTime).
    Micros charactersTime(std::uint64_t characters) const;
    // One character's time, rounded up: a margin, never a pace (86.806 us at 115200 reads as 87;
    // a burst paced by it would run 0.2% slow). Pace bursts with WirePacer.
    Micros characterTime() const { return charactersTime(1); }
    bool sameFormat(const LineSettings& o) const {
        return baud == o.baud && dataBits == o.dataBits && parity == o.parity && stopBits == o.stopBits;
    }
    bool operator==(const LineSettings& o) const { return sameFormat(o) && dtr == o.dtr && rts == o.rts; }
    bool operator!=(const LineSettings& o) const { return !(*this == o); }
};

// The time `characters` back-to-back characters of `frameBits` bits take at `baud`, rounded up to a
// whole microsecond. Computed from the count, not summed per character, so it stays exact.
inline Micros wireTime(std::uint64_t characters, int frameBits, unsigned long baud) {
    const std::uint64_t bits = characters * std::uint64_t(frameBits);
    const unsigned long b = baud ? baud : 1;
    return (bits * 1000000u + b - 1) / b;
}

inline Micros LineSettings::charactersTime(std::uint64_t characters) const {
    return wireTime(characters, frameBits(), baud);
}

// Paces the characters of one direction of a wire at the true speed. A character's time is rarely
// a whole number of microseconds, so each burst keeps its start: the n-th character after the
// burst's first is complete at start + wireTime(n), never drifting however long the burst. A burst
// ends when a character comes later than its slot (the wire fell idle) or the speed or format
// changes; the next one then starts from there.
class WirePacer {
  public:
    // When a character that could be complete at `earliest` at the soonest is complete: `earliest`
    // itself when the wire is idle by then, else its slot one character after the one before.
    Micros next(Micros earliest, int frameBits, unsigned long baud) {
        if (m_count > 0) {
            if (frameBits == m_frameBits && baud == m_baud) {
                const Micros slot = m_start + wireTime(m_count, frameBits, baud);
                if (earliest <= slot) {
                    ++m_count;
                    m_last = slot;
                    return slot;
                }
            } else if (earliest < m_last + wireTime(1, frameBits, baud)) {
                earliest = m_last + wireTime(1, frameBits, baud);
            }
        }
        m_start = m_last = earliest;
        m_count = 1;
        m_frameBits = frameBits;
        m_baud = baud;
        return earliest;
    }
    Micros next(Micros earliest, const LineSettings& s) { return next(earliest, s.frameBits(), s.baud); }
    // When the last character paced is complete (0 before any).
    Micros last() const { return m_last; }

  private:
    Micros m_start = 0;         // when the burst's first character was complete
    std::uint64_t m_count = 0;  // characters in the burst so far
    Micros m_last = 0;
    int m_frameBits = 0;
    unsigned long m_baud = 0;
};

class Line {
  public:
    virtual ~Line() = default;

    // The UART's settings changed. Pushed only on a change and only when LCR is written with DLAB
    // clear, so a line never sees the passing state of a divisor write.
    virtual void configure(const LineSettings& settings, Micros now) = 0;

    // The UART's transmitter sends `byte` at `now`.
    virtual void transmit(unsigned char byte, Micros now) = 0;

    // The oldest received byte that has reached the UART's receive pin by `now`: its value and the
    // time it arrived. False when none has.
    virtual bool receive(Micros now, unsigned char& byte, Micros& arrival) = 0;

    // The earliest time after `now` at which this line has something to do: a byte arriving, or a
    // timer of the peer behind it. kNever when nothing is scheduled. The virtual clock never moves
    // past it without calling receive() at that time, so a peer acts exactly on time.
    virtual Micros nextEvent(Micros now) = 0;

    // Real clock only: what the host's wait takes (clock.h: a descriptor on POSIX, an event handle
    // on Windows), ready when bytes come, waited on instead of spinning; -1 when the line has none
    // (or has gone dead).
    virtual int descriptor() const { return -1; }
    // Real clock only: the machine waited on descriptor() and it became ready at `now`; the line
    // reads what it holds at once rather than at its next scheduled look.
    virtual void descriptorReady(Micros /*now*/) {}

    // Real clock only: how long the machine may leave the line unread while bytes stream in
    // before the peer behind it holds them back (kNever: no such limit). A TCP receiver
    // acknowledges what it holds mostly when it is read, and a sender whose congestion window is
    // small (early in a connection, or while it probes the round trip) stops until then: the
    // bytes would reach the line late, and the machine's wire would carry them on late.
    virtual Micros streamingReadLimit() const { return kNever; }

    // Short text for messages and the wire trace: "/dev/ttyUSB0", "tcp:127.0.0.1:7000", "sim".
    virtual std::string name() const = 0;

    // Empties what is waiting to be received at `now`: the bytes the line holds and those the
    // host or a serial server holds for it (the device's kernel buffer, a telnet server's buffers,
    // what has come on a connection). What the peer sends afterwards comes as usual. A line with
    // no buffer of its own (the simulated printer's cable) has nothing to empty.
    virtual void purge(Micros /*now*/) {}

    // What the line adds to the line that tells why a run failed; "" when it knows nothing to add.
    // `closingLoss`: the line was lost in the wait that ends a transfer.
    virtual std::string failureNote(bool /*closingLoss*/) const { return ""; }
};

}  // namespace pc

#endif
