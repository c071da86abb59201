// A serial line: what is at the other end of one COM port's cable.
//
// The emulated UART (uart16550.h) hands every transmitted byte to its line and takes received
// bytes from it; the line is a host serial device, a TCP serial server, or the simulated printer
// (registered by the program, see registerLineKind). Time is the machine's clock in microseconds.
#ifndef PLATFORM_LINE_H
#define PLATFORM_LINE_H

#include <cstdint>
#include <functional>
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
    // One character's time on the wire at this speed.
    Micros characterTime() const { return (Micros(frameBits()) * 1000000u + baud - 1) / baud; }
    bool sameFormat(const LineSettings& o) const {
        return baud == o.baud && dataBits == o.dataBits && parity == o.parity && stopBits == o.stopBits;
    }
    bool operator==(const LineSettings& o) const { return sameFormat(o) && dtr == o.dtr && rts == o.rts; }
    bool operator!=(const LineSettings& o) const { return !(*this == o); }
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

    // Real clock only: a descriptor that becomes readable when bytes come, waited on instead of
    // spinning; -1 when the line has none (or has gone dead).
    virtual int descriptor() const { return -1; }

    // Short text for messages and the wire trace: "/dev/ttyUSB0", "tcp:127.0.0.1:7000", "sim".
    virtual std::string name() const = 0;
};

// Lines of a kind that platform/ does not provide itself. The program registers the simulated
// printer as the kind "sim" before any port is looked at; the wiring "sim" or "sim:FILE" then calls
// the factory with "" or "FILE". On failure the factory returns null and says why in `error`.
// A kind registered with virtualClock = true makes the machine built from the environment run on
// the virtual clock.
typedef std::function<std::unique_ptr<Line>(const std::string& argument, std::string& error)> LineFactory;
void registerLineKind(const std::string& prefix, LineFactory factory, bool virtualClock);

}  // namespace pc

#endif
