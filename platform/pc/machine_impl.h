// Inside the emulated PC (machine.h): what the pc:: functions and the port wiring reach. Not for
// code outside platform/.
//
// Delivery, the one routine everything ends in (service()): the UARTs take what their lines have
// received, then every receiver event that has fallen due (a byte clocked into a FIFO, a character
// timeout) is played in time order; after each one, while the CPU's interrupt flag is set and the
// master offers a request, the request is acknowledged (through the slave for input 2) and the
// vector's handler runs with the flag clear, seeing the machine at that event's time. The UARTs'
// interrupt outputs drive the PIC inputs (COM1 and COM3 share IRQ 4, COM2 and COM4 IRQ 3), and the
// slave's output drives master input 2.
//
// On the virtual clock time never passes an event unplayed, so each service finds at most what is
// due at its own instant. On the real clock the process can be scheduled late, or busy between two
// looks at the machine: the bytes that fell due meanwhile are then played byte, interrupt, byte...
// as a PC with a free CPU would have taken them, so a late look never overruns a FIFO while the
// interrupt flag is set. disable() first plays what is due, so only bytes that come while the flag
// is clear pile up in the FIFO, as on the chip.
//
// On the real clock, port accesses and the interrupt flag play only what is already due (touch());
// clock readings and waits look at the host's clock and the lines.
//
// Waiting (real clock): a clock reading waits only when the program has shown that it is idle,
// kIdleReadings readings in a row with nothing touched and nothing happened in between. Then it
// waits on the lines (clock.h) until one is readable, the next receiver event, or a short time,
// whichever is first. A program still working through delivered bytes touches the machine
// with every byte it takes, and never waits. While bytes stream in, a wait sleeps without
// watching for them, as long as the bytes the program awaits (pc::awaitBytes) take on the wire,
// less a margin, and never longer than kAwaitLook or what a line allows
// (Line::streamingReadLimit). Every wait and sleep ends at once when the run is asked to end
// (end_requests.h), so that the request is served without delay.
#ifndef PLATFORM_MACHINE_IMPL_H
#define PLATFORM_MACHINE_IMPL_H

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/pc/machine.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/trace.h"
#include "platform/pc/uart16550.h"

namespace pc {

// Opens a wiring text (machine.h, Machine::wire); null with the reason in `error` on failure.
std::unique_ptr<Line> openWiring(const std::string& wiring, std::string& error);
// What is wrong with the text of `wiring` itself (a TCP port that is not a decimal number from 1 to
// 65535, HOST:PORT missing), before anything is opened; "" when nothing is.
std::string wiringValueError(const std::string& wiring);
// True when `wiring` names a registered kind that runs on the virtual clock.
bool wiringIsVirtual(const std::string& wiring);

struct Machine::Impl {
    static constexpr unsigned kBase[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    // How far one clock reading moves the virtual clock when no event comes sooner: a reading
    // right after the program touched the machine (a port, the interrupt flag, a vector) moves it
    // by kBusyStep, and each further reading with nothing done in between doubles the step, up to
    // kClockStep. So a loop that takes buffered bytes costs microseconds per byte, as on a real
    // CPU, while a loop that only polls the clock reaches millisecond steps within a few readings.
    static constexpr Micros kBusyStep = 1;
    static constexpr Micros kClockStep = 1000;
    // Real clock: readings in a row with nothing done before a reading may wait, and the longest
    // one wait lasts: 2 ms at first, doubling while the program stays idle up to kIdleWaitMax, so
    // a program that only watches its time limits costs almost nothing.
    static constexpr unsigned kIdleReadings = 3;
    // Real clock: the program's time follows the host's, but moves by at most this much from one
    // look at the machine to the next. A host can hold the process up for many milliseconds in the
    // middle of a loop, which a PC running the program never does: the looks after such a stall
    // then see the bytes of the stall arrive in their time order, in steps, rather than a gap of
    // silence that never was on the line, and catch the host's time up within microseconds.
    static constexpr Micros kLookStep = 1000;
    // Real clock: while bytes stream in (one came less than kStreamQuiet ago), a wait sleeps
    // kStreamWake at the most and then reads the lines, instead of waking for every piece the host
    // hands over (a USB adapter's or a pty writer's, about one a millisecond), which would cost
    // more than the line itself. Nothing is late for it: the bytes are stamped back to when they
    // came and played in order, and a package's end is seen within kStreamWake. The first byte
    // after a quiet spell wakes the machine at once.
    static constexpr Micros kStreamWake = 2000;
    static constexpr Micros kStreamQuiet = 3000;
    static constexpr Micros kIdleWait = 2000;
    static constexpr Micros kIdleWaitMax = 64000;
    // Real clock: while bytes stream in and the program awaits more (pc::awaitBytes), a wait sleeps
    // until the awaited bytes can all have come less kAwaitMargin, so the program takes the last
    // of them within a stream wake of their coming. It looks at the lines at least every
    // kAwaitLook meanwhile: a pause of the line is then seen by the program within that much of
    // its start, and a time limit on the gaps between bytes (a package's 100 ms) still ends the
    // way it would have.
    static constexpr Micros kAwaitMargin = 6000;
    static constexpr Micros kAwaitLook = 20000;

    explicit Impl(ClockKind kind);
    ~Impl();

    // The machine's time: while an event is being played, that event's time.
    Micros now() const;
    // The clock's own time, never the time of an event being played: the virtual time, or on the
    // real clock the program's time (see kLookStep).
    Micros clockNow() const;
    // Real clock: the host's monotonic time since the machine started.
    Micros hostNow() const;
    // Takes what the lines have received, plays every receiver event due by now and delivers
    // interrupts (see above). True when anything happened. A call from inside a handler plays
    // only what fell due during the handler's own run.
    bool service();
    // Plays the receiver events due by `until` in time order, delivering interrupts after each.
    bool playUntil(Micros until);
    // What a port access, enable() and disable() do once done: service() on the virtual clock.
    // On the real clock only what is due by the program's time is played and interrupts are
    // delivered; the host's clock and the lines are left to the program's next clock reading or
    // wait, which every loop of the program makes (a look costs a system clock reading and a
    // visit to every line, and the program touches ports several times per byte it takes).
    bool touch();
    // The earliest line or UART event after now (kNever: none).
    Micros nextEvent() const;
    // Virtual clock: to `until`, through every event on the way. Real clock: waits until then.
    void runUntil(Micros until);
    // Real clock: the earliest time at which waiting must end for the program's sake: an
    // interrupt from a receiver, or a line's own event.
    Micros nextWake() const;
    // Real clock: waits on the lines' descriptors, at most until `until`; with `onTime` (a delay
    // or sleep of the program's) `until` is a deadline that the host's wait must not overrun.
    void waitReal(Micros until, bool onTime = false);
    // Real clock: sleeps `span` microseconds, waking for no received byte, only for an end
    // request or a line that is gone (clock.h, sleepFor).
    void sleepReal(Micros span);
    // Real clock: how long a wait at host time `host` may sleep for the bytes the program awaits
    // while they stream in (kAwaitMargin, kAwaitLook); 0 when it has no reason to.
    Micros awaitedSleep(Micros host) const;

    unsigned char in(unsigned port);
    void out(unsigned port, unsigned char value);
    unsigned peekw(unsigned segment, unsigned offset);
    long clockMs();
    void enableInterrupts();
    DateTime localDateTime() const;

    void attach(int index, std::unique_ptr<Line> line);
    void openPendingWiring(int index);
    // Attaches a line just opened from the port's wiring, its check (if any) named for the port.
    void attachOpened(int index, std::unique_ptr<Line> line);
    void updateIrq(int irq);
    void syncCascade();
    bool deliverInterrupts();  // true when a handler ran

    struct Port {
        std::unique_ptr<Line> line;
        std::string wiring;  // what wire() was given, opened at the first BIOS word read
        bool wiringPending = false;
    };

    ClockKind clockKind;
    Micros virtualNow = 0;
    bool servicing = false;  // inside service(): nested calls from handlers only play on
    bool playing = false;    // an event that fell due earlier is being played
    Micros playShift = 0;    // while playing: how far the machine's time lags the clock's
    Micros realStart = 0;
    Micros programNow = 0;       // real clock: the time the program sees (kLookStep)
    Micros lastTaken = kNever;   // real clock: host time of the last look that took bytes from a line
    int lastTakenPort = -1;      // the port whose line that look took bytes from
    unsigned long awaited = 0;   // received bytes the program awaits (pc::awaitBytes)
    Micros awaitedEnd = kNever;  // when they were due by the first hint since it awaited none
    bool interruptFlag = true;
    unsigned idleReadings = 0;  // clock readings since the program last touched the machine
    InterruptHandler vectors[256] = {};
    Pic8259 master{0x08};
    Pic8259 slave{0x70};
    Uart16550 uarts[4];
    int irqs[4] = {4, 3, 4, 3};
    Port ports[4];
    std::optional<unsigned long> farHeap;
    DateTime startDate{2026, 1, 1, 0, 0, 0, 4};
    std::unique_ptr<WireTrace> trace;
    BusObserver busObserver;
};

}  // namespace pc

#endif
