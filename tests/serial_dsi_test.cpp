// The UART driver against the emulated PC, on the virtual clock: register programming, the
// interrupt path through the two controllers, and the time limits of the contract operations.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/pc/machine.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/uart16550.h"
#include "serial/dsi.h"
#include "support/scripted_line.h"

namespace {

using pc::Micros;

struct Access {
    bool write;
    unsigned port;
    unsigned char value;
};

// A virtual machine with a scripted peer on one COM port, and the driver on that port.
struct Rig {
    explicit Rig(int com = 1, const char* name = nullptr) : machine(pc::ClockKind::Virtual) {
        auto line = std::make_unique<ScriptedLine>();
        peer = line.get();
        machine.attach(com, std::move(line));
        pc::install(&machine);
        char portName[10];
        std::snprintf(portName, sizeof portName, "%s",
                      name ? name : (std::string("COM") + char('0' + com)).c_str());
        driver = std::make_unique<CDosSerialInterface>(portName);
        driver->SetIrq(0xFFFF);
    }
    ~Rig() { pc::install(nullptr); }

    void record() {
        machine.setBusObserver([this](bool w, unsigned p, unsigned char v) { bus.push_back({w, p, v}); });
    }
    // Takes what the driver holds without moving the clock.
    std::vector<unsigned char> take() {
        std::vector<unsigned char> bytes;
        unsigned char b;
        while (driver->GetByte(b))
            bytes.push_back(b);
        return bytes;
    }
    // Sets up the UART as another program left it.
    void programUart(unsigned base, unsigned char lcr, unsigned char mcr, unsigned divisor,
                     unsigned char ier) {
        pc::outportb(base + 3, 0x80);
        pc::outportb(base + 0, divisor & 0xFF);
        pc::outportb(base + 1, divisor >> 8);
        pc::outportb(base + 3, lcr & 0x7F);
        pc::outportb(base + 1, ier);
        pc::outportb(base + 4, mcr);
        pc::outportb(base + 3, lcr);
    }

    pc::Machine machine;
    ScriptedLine* peer;
    std::unique_ptr<CDosSerialInterface> driver;
    std::vector<Access> bus;
};

std::vector<unsigned char> pattern(std::size_t n, unsigned seed = 1) {
    std::vector<unsigned char> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + seed);
    return bytes;
}

std::vector<unsigned char> package(unsigned size, unsigned char fill = 0x41) {
    std::vector<unsigned char> p = {0x02, 0x01, static_cast<unsigned char>(size & 0xFF),
                                    static_cast<unsigned char>(size >> 8)};
    for (unsigned i = 0; i < size; ++i)
        p.push_back(static_cast<unsigned char>(fill + i));
    p.push_back(0xAA);
    p.push_back(0x55);
    return p;
}

// Polls ReceivePackage as the package reception does, reading the clock between calls, until a
// call returns TRUE, a call that waited (a drain or a gap) returns FALSE, or `until` has passed.
// `decided` is the time the last call ended.
bool pollPackage(Rig& rig, unsigned char* buffer, Micros until, Micros& decided) {
    for (;;) {
        const Micros start = rig.machine.now();
        const bool ok = rig.driver->ReceivePackage(buffer);
        decided = rig.machine.now();
        if (ok || decided - start >= 5000 || decided >= until)
            return ok;
        pc::clock();
    }
}

int g_handlerCalls = 0;
void countingHandler() {
    ++g_handlerCalls;
    SerialIntSrv();
}
void dummyHandler() {}
void otherHandler() {}

TEST(DosSerialInterface, SetIrqDefaultsFollowThePortName) {
    struct Case {
        const char* name;
        unsigned irq;
        unsigned expected;
    } cases[] = {{"COM1", 0xFFFF, 4}, {"COM2", 0xFFFF, 3}, {"COM3", 0xFFFF, 4}, {"COM4", 0xFFFF, 3},
                 {"COM2", 5, 5},      {"COM1", 10, 10},    {"XCOM", 0xFFFF, 4}, {"COM", 0xFFFF, 4}};
    for (const Case& c : cases) {
        char name[10];
        std::snprintf(name, sizeof name, "%s", c.name);
        CDosSerialInterface driver(name);
        driver.SetIrq(c.irq);
        EXPECT_EQ(c.expected, driver.GetPortIrq()) << c.name << " " << c.irq;
    }
}

// Each IRQ gets its vector, its mask bit on its controller, and its end of interrupt at the
// controllers it passes; the handler then takes the byte and leaves nothing in service.
TEST(DosSerialInterface, IrqVectorMaskAndEndOfInterrupt) {
    struct Case {
        unsigned irq;
        int vector;
        unsigned maskPort;
        unsigned char mask;
    } cases[] = {{3, 0x0B, 0x21, 0xF7},  {4, 0x0C, 0x21, 0xEF},  {7, 0x0F, 0x21, 0x7F}, {9, 0x71, 0xA1, 0xFD},
                 {10, 0x72, 0xA1, 0xFB}, {11, 0x73, 0xA1, 0xF7}, {15, 0x77, 0xA1, 0x7F}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.irq);
        Rig rig;
        rig.machine.setPortIrq(1, c.irq);
        rig.driver->SetIrq(c.irq);
        pc::outportb(0x21, 0xFB);  // all masked but the cascade
        pc::outportb(0xA1, 0xFF);
        ASSERT_TRUE(rig.driver->Open(9600));
        EXPECT_EQ(&SerialIntSrv, pc::getvect(c.vector));
        EXPECT_EQ(c.maskPort == 0x21 ? (0xFB & c.mask) : 0xFB, pc::inportb(0x21));
        EXPECT_EQ(c.maskPort == 0xA1 ? c.mask : 0xFF, pc::inportb(0xA1));

        rig.record();
        rig.peer->deliver(rig.machine.now() + 2000, {0x5A});
        rig.machine.advance(20000);
        EXPECT_EQ(std::vector<unsigned char>{0x5A}, rig.take());
        std::vector<unsigned> eoiPorts;
        for (const Access& a : rig.bus)
            if (a.write && (a.port == 0x20 || a.port == 0xA0)) {
                EXPECT_EQ(0x20, a.value);
                eoiPorts.push_back(a.port);
            }
        EXPECT_EQ(c.irq >= 8 ? std::vector<unsigned>({0x20, 0xA0}) : std::vector<unsigned>({0x20}), eoiPorts);
        EXPECT_EQ(0, rig.machine.masterPic().isr());
        EXPECT_EQ(0, rig.machine.slavePic().isr());
        rig.driver->Close();
        EXPECT_EQ(0xFB, pc::inportb(0x21));
        EXPECT_EQ(0xFF, pc::inportb(0xA1));
    }
}

TEST(DosSerialInterface, OpenProgramsTheUart) {
    struct Case {
        int baud;
        unsigned divisor;
        unsigned long lineBaud;
    } cases[] = {{9600, 12, 9600}, {115, 1, 115200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        Rig rig;
        rig.programUart(0x3F8, 0x1A, 0x00, 384, 0x00);  // 300 baud 7E1, as another program left it
        const std::size_t before = rig.peer->configured.size();
        ASSERT_TRUE(rig.driver->Open(c.baud));
        pc::Uart16550& uart = rig.machine.uart(1);
        EXPECT_EQ(c.divisor, uart.divisor());
        EXPECT_EQ(0x03, uart.lcr());
        EXPECT_EQ(0xC7, uart.lastFcr());
        EXPECT_TRUE(uart.fifoEnabled());
        EXPECT_EQ(14u, uart.triggerLevel());
        EXPECT_EQ(0x0B, uart.mcr());
        EXPECT_EQ(0x01, uart.ier());
        // The line was told the final settings, and never the passing state of the divisor write.
        ASSERT_GT(rig.peer->configured.size(), before);
        for (std::size_t i = before; i < rig.peer->configured.size(); ++i)
            EXPECT_NE(5, rig.peer->configured[i].dataBits);
        const pc::LineSettings& last = rig.peer->configured.back();
        EXPECT_EQ(c.lineBaud, last.baud);
        EXPECT_EQ(8, last.dataBits);
        EXPECT_EQ('N', last.parity);
        EXPECT_EQ(1, last.stopBits);
        EXPECT_TRUE(last.dtr && last.rts);
    }
}

// Close gives back every register it saved, the vector and the mask, whatever they were.
TEST(DosSerialInterface, CloseRestoresWhatOpenFound) {
    struct Case {
        int com;
        unsigned char lcr, mcr, ier;
        unsigned divisor;
        unsigned char imr21, imrA1;
        unsigned char lcrAfter;  // DLAB is always left clear
    } cases[] = {
        {1, 0x03, 0x00, 0x00, 12, 0xB8, 0xFF, 0x03},   // IRQ 4 masked
        {1, 0x1A, 0x03, 0x05, 384, 0xA8, 0xFF, 0x1A},  // IRQ 4 unmasked
        {2, 0x07, 0x08, 0x0F, 1, 0xB0, 0x00, 0x07},    // IRQ 3 unmasked, slave all open
        {2, 0x83, 0x1F, 0x02, 0x0203, 0xFF, 0xFF, 0x03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lcr);
        Rig rig(c.com);
        const unsigned base = c.com == 1 ? 0x3F8 : 0x2F8;
        const int vector = c.com == 1 ? 0x0C : 0x0B;
        pc::setvect(vector, &dummyHandler);
        pc::outportb(0x21, c.imr21);
        pc::outportb(0xA1, c.imrA1);
        rig.programUart(base, c.lcr, c.mcr, c.divisor, c.ier);
        ASSERT_TRUE(rig.driver->Open(115));
        rig.driver->Close();
        pc::Uart16550& uart = rig.machine.uart(c.com);
        EXPECT_EQ(c.lcrAfter, uart.lcr());
        EXPECT_EQ(c.mcr & 0x1F, uart.mcr());
        EXPECT_EQ(c.divisor, uart.divisor());
        EXPECT_EQ(c.ier, uart.ier());
        EXPECT_EQ(c.imr21, pc::inportb(0x21));
        EXPECT_EQ(c.imrA1, pc::inportb(0xA1));
        EXPECT_EQ(&dummyHandler, pc::getvect(vector));
    }
}

// The save sequence reads offsets 0 and 1 only with DLAB set, so a byte waiting in the FIFO is
// not taken as the divisor (nor lost) before Open clears the FIFO itself.
TEST(DosSerialInterface, OpenReadsTheDivisorOnlyWithDlabSet) {
    Rig rig;
    rig.programUart(0x3F8, 0x03, 0x00, 0x0180, 0x00);
    pc::outportb(0x3F8 + 2, 0x01);
    rig.peer->deliver(rig.machine.now() + 50000, {0x77});  // 300 baud
    rig.machine.advance(60000);
    ASSERT_EQ(1u, rig.machine.uart(1).fifoCount());

    unsigned fifoAtFcr = 99, fifoBefore = 99;
    bool rbrRead = false;
    rig.machine.setBusObserver([&](bool write, unsigned port, unsigned char) {
        if (!write && port == 0x3F8 && !(rig.machine.uart(1).lcr() & 0x80))
            rbrRead = true;
        if (write && port == 0x3FA && fifoAtFcr == 99)
            fifoAtFcr = fifoBefore;  // as the FIFO reset found it
        fifoBefore = rig.machine.uart(1).fifoCount();
    });
    ASSERT_TRUE(rig.driver->Open(9600));
    EXPECT_FALSE(rbrRead);
    EXPECT_EQ(1u, fifoAtFcr);
    rig.driver->Close();
    EXPECT_EQ(0x0180u, rig.machine.uart(1).divisor());
}

// A port that cannot be used is refused before anything is touched.
TEST(DosSerialInterface, UnusablePortIsRefusedUntouched) {
    struct Case {
        int attachedCom;
        const char* name;
        unsigned irq;
    } cases[] = {
        {1, "COM2", 0xFFFF}, {1, "COM5", 0xFFFF}, {1, "LPT1", 0xFFFF}, {1, "COM1", 16}, {1, "COM1", 0x7FFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.irq));
        Rig rig(c.attachedCom, c.name);
        rig.driver->SetIrq(c.irq);
        pc::setvect(0x0B, &dummyHandler);
        pc::setvect(0x0C, &otherHandler);
        rig.record();
        EXPECT_FALSE(rig.driver->Open(115));
        EXPECT_TRUE(rig.bus.empty());
        EXPECT_EQ(&dummyHandler, pc::getvect(0x0B));
        EXPECT_EQ(&otherHandler, pc::getvect(0x0C));
        unsigned char buffer[4102] = {1, 2, 3};
        const Micros before = rig.machine.now();
        EXPECT_FALSE(rig.driver->Send(buffer, 3, 1000));
        EXPECT_FALSE(rig.driver->Receive(buffer, 1, 3000));
        EXPECT_FALSE(rig.driver->ReceivePackage(buffer));
        EXPECT_EQ(before, rig.machine.now());
        rig.driver->Close();
        EXPECT_TRUE(rig.bus.empty());
        EXPECT_TRUE(rig.peer->sent.empty());
    }
}

TEST(DosSerialInterface, SendPausesTenMillisecondsAroundEveryByte) {
    Rig rig;
    ASSERT_TRUE(rig.driver->Open(9600));
    std::vector<unsigned char> frame = pattern(8);
    const Micros start = rig.machine.now();
    EXPECT_TRUE(rig.driver->Send(frame.data(), 8, 1000));
    EXPECT_GE(rig.machine.now() - start, 90000u);
    EXPECT_EQ(frame, rig.peer->sentBytes());
    for (std::size_t i = 1; i < rig.peer->sent.size(); ++i)
        EXPECT_GE(rig.peer->sent[i].time - rig.peer->sent[i - 1].time, 10000u);

    EXPECT_TRUE(rig.driver->Send(frame.data(), 0, 1000));
    // The limit covers the whole call: the last byte went out, but too late.
    rig.peer->sent.clear();
    EXPECT_FALSE(rig.driver->Send(frame.data(), 8, 79));
    EXPECT_EQ(8u, rig.peer->sent.size());
}

TEST(DosSerialInterface, ReceiveGivesUpAfterItsLimit) {
    Rig rig;
    ASSERT_TRUE(rig.driver->Open(9600));
    unsigned char byte = 0;
    EXPECT_TRUE(rig.driver->Receive(&byte, 0, 3000));
    const Micros start = rig.machine.now();
    EXPECT_FALSE(rig.driver->Receive(&byte, 1, 3000));
    const Micros waited = rig.machine.now() - start;
    EXPECT_GT(waited, 3000000u);
    EXPECT_LE(waited, 3003000u);

    rig.peer->deliver(rig.machine.now() + 2900000, {0x42});
    EXPECT_TRUE(rig.driver->Receive(&byte, 1, 3000));
    EXPECT_EQ(0x42, byte);
}

// Replies of every length up to a few past the trigger level arrive whole at both speeds: the
// first 14 by the data-available interrupt at the 14th byte, the rest by the character timeout
// four character times after the last.
TEST(DosSerialInterface, RepliesArriveWholeByTriggerAndTimeout) {
    for (int baud : {9600, 115}) {
        for (std::size_t n : {1, 13, 14, 15, 16, 17}) {
            SCOPED_TRACE(std::to_string(baud) + " / " + std::to_string(n));
            Rig rig;
            ASSERT_TRUE(rig.driver->Open(baud));
            const Micros ct = rig.peer->settings.characterTime();
            const Micros first = rig.machine.now() + 1000;
            const std::vector<unsigned char> reply = pattern(n);
            rig.peer->deliver(first, reply);
            const Micros last = first + (n - 1) * ct;
            rig.machine.advance(last - rig.machine.now());
            const std::vector<unsigned char> atArrival = rig.take();
            EXPECT_EQ(n >= 14 ? 14u : 0u, atArrival.size());
            rig.machine.advance(3 * ct);
            std::vector<unsigned char> got = atArrival;
            for (unsigned char b : rig.take())
                got.push_back(b);
            EXPECT_EQ(atArrival.size(), got.size()) << "the timeout came early";
            rig.machine.advance(2 * ct);
            for (unsigned char b : rig.take())
                got.push_back(b);
            EXPECT_EQ(reply, got);
            rig.driver->Close();
        }
    }
}

// Bytes that arrive while the handler runs raise the interrupt again while it is in service; the
// request waits for the end of interrupt and the handler runs again.
TEST(DosSerialInterface, ByteArrivingDuringTheHandlerIsDeliveredAfterItsEoi) {
    Rig rig;
    ASSERT_TRUE(rig.driver->Open(115));
    pc::setvect(0x0C, &countingHandler);
    g_handlerCalls = 0;
    const Micros ct = rig.peer->settings.characterTime();
    const std::vector<unsigned char> stream = pattern(28);
    const Micros first = rig.machine.now() + 1000;
    rig.peer->deliver(first, stream);
    bool stalled = false;
    rig.machine.setBusObserver([&](bool write, unsigned port, unsigned char) {
        // The handler's OUT2 write comes between its drain loop and its end of interrupt.
        if (write && port == 0x3FC && !rig.machine.interruptFlag() && !stalled) {
            stalled = true;
            rig.machine.advance(15 * ct);
        }
    });
    rig.machine.advance(first + 13 * ct - rig.machine.now());
    EXPECT_TRUE(stalled);
    EXPECT_EQ(2, g_handlerCalls);
    EXPECT_EQ(stream, rig.take());
}

// A host process can look at the machine late: 50 character times of bytes back to back, and the
// character timeout after them, pass unseen. With the interrupt flag set, the late look plays byte,
// interrupt, byte ... as a PC with a free CPU would have, so the driver gets every byte and the FIFO never
// overruns; with the flag clear the bytes pile up in the FIFO and the chip overruns.
TEST(DosSerialInterface, LateLookPlaysBytesAndInterruptsInTimeOrder) {
    for (bool flagSet : {true, false}) {
        SCOPED_TRACE(flagSet ? "interrupt flag set" : "interrupt flag clear");
        Rig rig;
        ASSERT_TRUE(rig.driver->Open(115));
        const Micros ct = rig.peer->settings.characterTime();
        const std::vector<unsigned char> stream = pattern(50);
        const Micros first = rig.machine.now() + 1000;
        rig.peer->deliver(first, stream);
        if (!flagSet)
            pc::disable();
        // Past the character timeout that follows the last byte.
        rig.machine.jump(first + 55 * ct - rig.machine.now());
        pc::clock();  // the late look
        const unsigned char lsr = pc::inportb(0x3FD);
        if (flagSet) {
            EXPECT_FALSE(lsr & 0x02) << "overrun";
            EXPECT_EQ(stream, rig.take());
        } else {
            EXPECT_TRUE(lsr & 0x02) << "no overrun";
            pc::enable();
            const std::vector<unsigned char> kept(stream.begin(), stream.begin() + 16);
            EXPECT_EQ(kept, rig.take());
        }
    }
}

TEST(DosSerialInterface, NoInterruptWhileGated) {
    enum Gate { Out2Clear, Masked, InterruptFlagClear };
    for (Gate gate : {Out2Clear, Masked, InterruptFlagClear}) {
        SCOPED_TRACE(gate);
        Rig rig;
        ASSERT_TRUE(rig.driver->Open(115));
        pc::setvect(0x0C, &countingHandler);
        g_handlerCalls = 0;
        switch (gate) {
            case Out2Clear:
                rig.driver->OUT2(0);
                break;
            case Masked:
                pc::outportb(0x21, pc::inportb(0x21) | 0x10);
                break;
            case InterruptFlagClear:
                pc::disable();
                break;
        }
        const std::vector<unsigned char> bytes = pattern(14);
        rig.peer->deliver(rig.machine.now() + 1000, bytes);
        rig.machine.advance(20000);
        EXPECT_EQ(0, g_handlerCalls);
        EXPECT_TRUE(rig.machine.uart(1).lsr() & 0x01);
        switch (gate) {
            case Out2Clear:
                rig.driver->OUT2(1);
                break;
            case Masked:
                pc::outportb(0x21, pc::inportb(0x21) & 0xEF);
                break;
            case InterruptFlagClear:
                pc::enable();
                break;
        }
        EXPECT_EQ(1, g_handlerCalls);
        EXPECT_EQ(bytes, rig.take());
    }
}

// With interrupts off for longer than the FIFO lasts, the UART keeps the first 16 bytes and
// reports the overrun; the driver gets exactly those 16.
TEST(DosSerialInterface, OverrunKeepsTheFirstSixteen) {
    Rig rig;
    ASSERT_TRUE(rig.driver->Open(115));
    pc::disable();
    const std::vector<unsigned char> bytes = pattern(30);
    rig.peer->deliver(rig.machine.now() + 1000, bytes);
    rig.machine.advance(30 * rig.peer->settings.characterTime() + 2000);
    EXPECT_TRUE(rig.machine.uart(1).lsr() & 0x02);
    EXPECT_EQ(16u, rig.machine.uart(1).fifoCount());
    pc::enable();
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 16), rig.take());
}

// A full buffer drops what comes after it; once its 51200 bytes have been taken it is empty, and
// neither the taking nor a later dropped byte hands out the old bytes again.
TEST(DosSerialInterface, FullBufferDropsTheRestAndNeverRepeats) {
    Rig rig;
    ASSERT_TRUE(rig.driver->Open(115));
    const std::vector<unsigned char> flood = pattern(CDosSerialInterface::kBufferSize + 20);
    rig.peer->deliver(rig.machine.now() + 1000, flood);
    rig.machine.advance(flood.size() * rig.peer->settings.characterTime() + 20000);
    ASSERT_EQ(0u, rig.peer->pendingCount());
    // Taken with a bound: a buffer that kept offering bytes would otherwise never end.
    auto takeAtMost = [&](std::size_t limit) {
        std::vector<unsigned char> bytes;
        unsigned char b;
        while (bytes.size() < limit && rig.driver->GetByte(b))
            bytes.push_back(b);
        return bytes;
    };
    EXPECT_EQ(std::vector<unsigned char>(flood.begin(), flood.begin() + CDosSerialInterface::kBufferSize),
              takeAtMost(2 * CDosSerialInterface::kBufferSize));

    rig.peer->deliver(rig.machine.now() + 1000, {0x11, 0x22});
    rig.machine.advance(10000);
    EXPECT_TRUE(takeAtMost(10).empty());

    rig.driver->ResetBuffer();
    rig.peer->deliver(rig.machine.now() + 1000, {0x33});
    rig.machine.advance(10000);
    EXPECT_EQ(std::vector<unsigned char>{0x33}, takeAtMost(10));
}

// Opening a port that is already open gives it back first, so the final Close still restores the
// settings found before the first Open.
TEST(DosSerialInterface, OpenOnAnOpenPortKeepsTheFirstSavedState) {
    Rig rig;
    pc::setvect(0x0C, &dummyHandler);
    pc::outportb(0x21, 0xB8);
    rig.programUart(0x3F8, 0x1A, 0x03, 384, 0x05);
    ASSERT_TRUE(rig.driver->Open(9600));
    ASSERT_TRUE(rig.driver->Open(115));
    EXPECT_EQ(1u, rig.machine.uart(1).divisor());
    rig.driver->Close();
    pc::Uart16550& uart = rig.machine.uart(1);
    EXPECT_EQ(0x1A, uart.lcr());
    EXPECT_EQ(0x03, uart.mcr());
    EXPECT_EQ(384u, uart.divisor());
    EXPECT_EQ(0x05, uart.ier());
    EXPECT_EQ(0xB8, pc::inportb(0x21));
    EXPECT_EQ(&dummyHandler, pc::getvect(0x0C));
}

TEST(DosSerialInterface, ReceivePackageKeepsAnUnfinishedStart) {
    Rig rig;
    ASSERT_TRUE(rig.driver->Open(115));
    const std::vector<unsigned char> p = package(5);
    rig.peer->deliver(rig.machine.now() + 1000, {p.begin(), p.begin() + 3});
    rig.machine.advance(5000);
    unsigned char buffer[4102];
    const Micros before = rig.machine.now();
    EXPECT_FALSE(rig.driver->ReceivePackage(buffer));
    EXPECT_EQ(before, rig.machine.now());
    rig.peer->deliver(rig.machine.now() + 1000, {p.begin() + 3, p.end()});
    Micros decided;
    EXPECT_TRUE(pollPackage(rig, buffer, rig.machine.now() + 50000, decided));
    EXPECT_EQ(p, std::vector<unsigned char>(buffer, buffer + p.size()));
}

// Lengths up to 4096 are taken whole; a longer length field or a wrong start byte is drained until
// the line has been quiet for 5 ms, and the next package is judged on its own.
TEST(DosSerialInterface, ReceivePackageLengthsAndDrain) {
    struct Case {
        std::vector<unsigned char> bytes;
        bool accepted;
    };
    std::vector<unsigned char> wrongStart = package(10);
    wrongStart[0] = 0x05;
    const Case cases[] = {
        {package(0), true}, {package(4096), true}, {package(4097), false}, {wrongStart, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        Rig rig;
        ASSERT_TRUE(rig.driver->Open(115));
        const Micros ct = rig.peer->settings.characterTime();
        const Micros first = rig.machine.now() + 1000;
        rig.peer->deliver(first, c.bytes);
        const Micros last = first + (c.bytes.size() - 1) * ct;
        std::vector<unsigned char> buffer(4102 + 64);
        Micros decided;
        EXPECT_EQ(c.accepted, pollPackage(rig, buffer.data(), last + 1000000, decided));
        if (c.accepted) {
            EXPECT_EQ(c.bytes, std::vector<unsigned char>(buffer.begin(), buffer.begin() + c.bytes.size()));
            // Taking the bytes does not stretch the transfer.
            EXPECT_LE(decided, last + 5 * ct + 1000);
        } else {
            EXPECT_GE(decided, last + 5000);
            EXPECT_LE(decided, last + 5 * ct + 10000);
        }
        rig.driver->ResetBuffer();
        const std::vector<unsigned char> next = package(3, 0x61);
        rig.peer->deliver(rig.machine.now() + 1000, next);
        EXPECT_TRUE(pollPackage(rig, buffer.data(), rig.machine.now() + 50000, decided));
        EXPECT_EQ(next, std::vector<unsigned char>(buffer.begin(), buffer.begin() + next.size()));
    }
}

// Bytes that keep coming while a malformed start is drained prolong the drain.
TEST(DosSerialInterface, DrainLastsUntilTheLineIsQuiet) {
    Rig rig;
    ASSERT_TRUE(rig.driver->Open(115));
    Micros at = rig.machine.now() + 1000;
    rig.peer->deliver(at, {0x07, 0x00, 0x01, 0x00});
    for (int i = 0; i < 10; ++i)
        rig.peer->deliver(at += 4000, {0xEE});  // every 4 ms: never 5 ms quiet
    unsigned char buffer[4102];
    Micros decided;
    EXPECT_FALSE(pollPackage(rig, buffer, at + 1000000, decided));
    EXPECT_GE(decided, at + 5000);
    EXPECT_EQ(0u, rig.peer->pendingCount());
    EXPECT_FALSE(rig.driver->ReceivePackage(buffer));  // nothing left over
}

TEST(DosSerialInterface, ReceivePackageGapLimit) {
    struct Case {
        Micros gap;
        bool accepted;
    } cases[] = {{90000, true}, {150000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        Rig rig;
        ASSERT_TRUE(rig.driver->Open(115));
        const std::vector<unsigned char> p = package(5);
        const Micros first = rig.machine.now() + 1000;
        rig.peer->deliver(first, {p.begin(), p.end() - 1});
        rig.peer->deliver(first + 10 * rig.peer->settings.characterTime() + c.gap, {p.back()});
        unsigned char buffer[4102];
        Micros decided;
        EXPECT_EQ(c.accepted, pollPackage(rig, buffer, first + 1000000, decided));
        if (c.accepted) {
            EXPECT_EQ(p, std::vector<unsigned char>(buffer, buffer + p.size()));
        }
    }
}

// A printer that had no answer in time sends its package again. Copies that are already behind
// the package when it is taken, or that come before the reset right after it, go with the buffer
// and never reach the protocol: the driver counts each as a package sent again, and nothing else.
TEST(DosSerialInterface, CopiesDroppedWithTheBufferAreCounted) {
    const std::vector<unsigned char> p = package(20);
    std::vector<unsigned char> next = package(20);
    next[1] = 0x02;
    auto join = [](std::vector<std::vector<unsigned char>> parts) {
        std::vector<unsigned char> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        const char* what;
        std::vector<unsigned char> behind;  // in the buffer with the package when it is taken
        std::vector<unsigned char> late;    // come after it is taken, before the reset
        DWORD copies;
    };
    const Case cases[] = {
        {"the package alone", {}, {}, 0},
        {"two whole copies and the start of a third", join({p, p, {p.begin(), p.begin() + 3}}), {}, 3},
        {"a copy starting before the reset", {}, {p.begin(), p.begin() + 10}, 1},
        {"one copy behind, the next package after it", join({p, next}), {}, 1},
        {"bytes that are no copy", {0x02, 0x07, 0x14, 0x00}, {0x41, 0x42}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_TRUE(rig.driver->Open(115));
        rig.peer->deliver(rig.machine.now() + 1000, join({p, c.behind}));
        rig.machine.advance((p.size() + c.behind.size()) * rig.peer->settings.characterTime() + 5000);
        unsigned char buffer[4102];
        ASSERT_TRUE(rig.driver->ReceivePackage(buffer));
        EXPECT_EQ(p, std::vector<unsigned char>(buffer, buffer + p.size()));
        if (!c.late.empty()) {
            rig.peer->deliver(rig.machine.now() + 1000, c.late);
            rig.machine.advance(c.late.size() * rig.peer->settings.characterTime() + 5000);
        }
        rig.driver->ResetBuffer();
        EXPECT_EQ(c.copies, rig.driver->CopiesDropped());
        // A copy that starts after the reset is the protocol's to see, and is not counted here.
        rig.peer->deliver(rig.machine.now() + 1000, p);
        Micros decided;
        EXPECT_TRUE(pollPackage(rig, buffer, rig.machine.now() + 50000, decided));
        rig.driver->ResetBuffer();
        EXPECT_EQ(c.copies, rig.driver->CopiesDropped());
    }
}

}  // namespace
