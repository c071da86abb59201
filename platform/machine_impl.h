// Inside the emulated PC (machine.h): what the pc:: functions and the port wiring reach. Not for
// code outside platform/.
//
// Delivery, the one routine everything ends in (service()): the UARTs take what their lines have
// received and clock due bytes into their FIFOs; their interrupt outputs drive the PIC inputs
// (COM1 and COM3 share IRQ 4, COM2 and COM4 IRQ 3); the slave's output drives master input 2; and
// while the CPU's interrupt flag is set and the master offers a request, the request is
// acknowledged (through the slave for input 2) and the vector's handler runs with the flag clear.
#ifndef PLATFORM_MACHINE_IMPL_H
#define PLATFORM_MACHINE_IMPL_H

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/machine.h"
#include "platform/pic8259.h"
#include "platform/uart16550.h"

namespace pc {

// Opens a wiring text (machine.h, Machine::wire); null with the reason in `error` on failure.
std::unique_ptr<Line> openWiring(const std::string& wiring, std::string& error);
// True when `wiring` names a registered kind that runs on the virtual clock.
bool wiringIsVirtual(const std::string& wiring);
// What the host lets this process still allocate, in bytes.
unsigned long hostFreeMemory();

struct Machine::Impl {
    static constexpr unsigned kBase[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    // How far one clock reading moves the virtual clock when no event comes sooner: a reading
    // right after the program touched the machine (a port, the interrupt flag, a vector) moves it
    // by kBusyStep, and each further reading with nothing done in between doubles the step, up to
    // kClockStep. So a loop that takes buffered bytes costs microseconds per byte, as on a real
    // CPU, while a loop that only polls the clock reaches millisecond steps within a few readings.
    static constexpr Micros kBusyStep = 1;
    static constexpr Micros kClockStep = 1000;
    // The longest a real-clock reading waits for a line when nothing has happened.
    static constexpr Micros kIdleWait = 1000;

    explicit Impl(ClockKind kind);
    ~Impl();

    Micros now() const;
    // Moves arrived bytes into the UARTs and delivers pending interrupts. True when anything
    // happened.
    bool service();
    // The earliest line or UART event after now (kNever: none).
    Micros nextEvent() const;
    // Virtual clock: to `until`, through every event on the way. Real clock: waits until then.
    void runUntil(Micros until);
    // Real clock: waits on the lines' descriptors, at most until `until`.
    void waitReal(Micros until);

    unsigned char in(unsigned port);
    void out(unsigned port, unsigned char value);
    unsigned peekw(unsigned segment, unsigned offset);
    long clockMs();
    void enableInterrupts();
    DateTime localDateTime() const;

    void attach(int index, std::unique_ptr<Line> line);
    void openPendingWiring(int index);
    void updateIrq(int irq);
    void syncCascade();
    bool deliverInterrupts();  // true when a handler ran
    void trace(int index, bool transmitted, unsigned char byte, Micros time);

    struct Port {
        std::unique_ptr<Line> line;
        std::string wiring;  // what wire() was given, opened at the first BIOS word read
        bool wiringPending = false;
    };

    ClockKind clockKind;
    Micros virtualNow = 0;
    std::chrono::steady_clock::time_point realStart;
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
    std::FILE* traceFile = nullptr;
    BusObserver busObserver;
};

}  // namespace pc

#endif
