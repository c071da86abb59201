// The emulated PC behind the pc:: seam (pc.h).
//
// A Machine owns the CPU state (interrupt flag, 256-entry vector table), the two cascaded 8259s
// (master 0x20/0x21, slave 0xA0/0xA1 on master input 2), four 16550 UARTs at 0x3F8, 0x2F8, 0x3E8,
// 0x2E8 on IRQ 4, 3, 4, 3, the BIOS data area, a clock (virtual or real) and one line per COM port.
// Tests build one with the virtual clock and the lines they want; the program builds one from
// the environment. install() makes a machine the one that the pc:: functions reach.
#ifndef PLATFORM_MACHINE_H
#define PLATFORM_MACHINE_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/line.h"
#include "platform/pc/pc.h"

namespace pc {

class Uart16550;
class Pic8259;

enum class ClockKind {
    Virtual,  // time moves only when the program reads the clock or waits
    Real,     // monotonic host time
};

class Machine {
  public:
    explicit Machine(ClockKind clock);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the program runs on: COM1..COM4 wired from TAVRIN_COM1..TAVRIN_COM4 (unset:
    // /dev/ttyS0../dev/ttyS3; "none" or empty: not installed), the wire trace from TAVRIN_TRACE,
    // on the virtual clock when a port names a kind registered as virtual (the simulated printer).
    // A TAVRIN_TRACE that `traceRefused` refuses (it says why on stderr) is not opened: the run
    // goes on untraced.
    typedef bool (*TraceRefusal)(const char* path);
    static std::unique_ptr<Machine> fromEnvironment(TraceRefusal traceRefused = nullptr);

    // COM port `com` (1..4) is wired to `line` now; its BIOS word holds the port's address.
    void attach(int com, std::unique_ptr<Line> line);
    // COM port `com` is wired from a wiring text (a device path, tcp:HOST:PORT, rfc2217:HOST:PORT,
    // a registered kind such as sim or sim:FILE, none or empty). The line is opened when the
    // port's BIOS word is first read; if it cannot be, the word stays 0 and stderr says why.
    void wire(int com, const std::string& wiring);
    // The same, opened now rather than at the first read of the BIOS word: false, with the reason
    // in `error` and nothing said on stderr, when it cannot be (the port then has no line). For
    // the search that TAVRIN_COMn=auto asks for, which tries one port after the other.
    bool wireNow(int com, const std::string& wiring, std::string& error);
    // The wiring text COM port `com` was last given ("" when none).
    std::string wiring(int com) const;
    // The line of COM port `com`, or null when none is open.
    Line* line(int com);
    // The IRQ jumper of COM port `com`'s card: 0..15 (IRQ 2 is the AT bus's IRQ 9). The defaults
    // are 4, 3, 4, 3.
    void setPortIrq(int com, int irq);
    ClockKind clockKind() const;

    // Writes every byte each way, with its time, to `path` (TAVRIN_TRACE, trace.h). False, with
    // the reason in `error` when given, when the trace cannot be opened.
    bool traceTo(const std::string& path, std::string* error = nullptr);

    // The machine's clock in microseconds since it started.
    Micros now() const;
    // Virtual clock: moves time on by `span`, delivering every event on the way.
    void advance(Micros span);
    // Virtual clock: moves time on by `span` without looking at the machine, as the real clock
    // does for a process that was scheduled late; what fell due is played at the next look.
    void jump(Micros span);

    // What farcoreleft() reports from now on, instead of the host's figure.
    void setFarHeap(unsigned long bytes);
    // Virtual clock: the local date and time at machine time 0.
    void setStartDate(const DateTime& date);

    // The hardware, for tests that look at registers directly.
    Uart16550& uart(int com);
    Pic8259& masterPic();
    Pic8259& slavePic();
    bool interruptFlag() const;

    // Sees every port access once it is done (a read with the value it returned): tests check
    // what a driver touched, in which order, and can act at a chosen access.
    typedef std::function<void(bool write, unsigned port, unsigned char value)> BusObserver;
    void setBusObserver(BusObserver observer);

    // The machine's internals, for the pc:: functions and the wiring code of platform/.
    struct Impl;
    Impl& impl() { return *m_impl; }

  private:
    std::unique_ptr<Impl> m_impl;
};

// Lines of a kind that platform/ does not provide itself, for the wiring of the COM ports. The program
// registers the simulated printer as the kind "sim" before any port is looked at; the wiring "sim" or
// "sim:FILE" then calls the factory with "" or "FILE". On failure the factory returns null and says why in
// `error`. A kind registered with virtualClock = true makes the machine built from the environment run on the
// virtual clock.
typedef std::function<std::unique_ptr<Line>(const std::string& argument, std::string& error)> LineFactory;
void registerLineKind(const std::string& prefix, LineFactory factory, bool virtualClock);

// The pc:: functions reach `machine` from now on; null detaches. Calling a pc:: function with no
// machine installed is a programming error and aborts with a message.
void install(Machine* machine);
Machine* installed();

// What the line of COM port `com` (1..4) of the installed machine adds to the line that tells why
// the run failed (Line::failureNote): a raw TCP line that cannot change the port's speed, a serial
// server's idle timeout. "" when it has nothing to add, or when no machine or line is there.
std::string lineFailureNote(int com, bool closingLoss);

}  // namespace pc

#endif
