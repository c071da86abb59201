// The 16550 on its own: DLAB, the settings pushed to the line, IIR priorities, trigger levels,
// overrun, the character timeout, OUT2 gating and the pacing of bursts from the line.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "platform/pc/uart16550.h"

namespace {

using pc::Micros;
using pc::Uart16550;

// A line that hands over whatever it was given, all stamped with the time it was given, as a host
// device read does.
struct BurstLine : pc::Line {
    std::deque<std::pair<unsigned char, Micros>> queued;
    std::vector<pc::LineSettings> configured;
    std::vector<unsigned char> sent;
    void push(Micros at, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            queued.push_back({static_cast<unsigned char>(i + 1), at});
    }
    void configure(const pc::LineSettings& s, Micros) override { configured.push_back(s); }
    void transmit(unsigned char b, Micros) override { sent.push_back(b); }
    bool receive(Micros now, unsigned char& b, Micros& at) override {
        if (queued.empty() || queued.front().second > now)
            return false;
        b = queued.front().first;
        at = queued.front().second;
        queued.pop_front();
        return true;
    }
    Micros nextEvent(Micros) override { return pc::kNever; }
    std::string name() const override { return "burst"; }
};

struct Bench {
    Bench() {
        uart.setIrqOutput([this](bool level) { levels.push_back(level); });
        uart.connect(&line, 0);
    }
    void fifo(unsigned char fcr) { uart.write(Uart16550::kFcr, fcr, now); }
    // Delivers n bytes that each arrive at the pace of the wire.
    void receive(unsigned n) {
        line.push(now, n);
        for (unsigned i = 0; i < n; ++i) {
            uart.service(now);
            now += uart.characterTime();
        }
        uart.service(now);
    }
    BurstLine line;
    Uart16550 uart;
    std::vector<bool> levels;
    Micros now = 1000;
};

TEST(Uart16550, DivisorLatchAndSettingsPushedOnlyWithDlabClear) {
    Bench b;
    const std::size_t before = b.line.configured.size();
    b.uart.write(3, 0x80, 0);
    b.uart.write(0, 0x01, 0);
    b.uart.write(1, 0x00, 0);
    EXPECT_EQ(0x01, b.uart.read(0, 0));
    EXPECT_EQ(0x00, b.uart.read(1, 0));
    EXPECT_EQ(before, b.line.configured.size());  // nothing while DLAB is set
    b.uart.write(3, 0x03, 0);
    ASSERT_EQ(before + 1, b.line.configured.size());
    EXPECT_EQ(115200u, b.line.configured.back().baud);
    EXPECT_EQ(8, b.line.configured.back().dataBits);
    b.uart.write(3, 0x03, 0);  // unchanged: not pushed again
    EXPECT_EQ(before + 1, b.line.configured.size());
    b.uart.write(4, 0x0B, 0);
    ASSERT_EQ(before + 2, b.line.configured.size());
    EXPECT_TRUE(b.line.configured.back().dtr && b.line.configured.back().rts);
    b.uart.write(1, 0x05, 0);  // DLAB clear: IER, not DLM
    EXPECT_EQ(0x05, b.uart.read(1, 0));
    EXPECT_EQ(1u, b.uart.divisor());
    b.uart.write(3, 0x1A, 0);
    EXPECT_EQ(7, b.line.configured.back().dataBits);
    EXPECT_EQ('E', b.line.configured.back().parity);
}

TEST(Uart16550, TriggerLevels) {
    struct Case {
        unsigned char fcr;
        unsigned level;
    } cases[] = {{0x07, 1}, {0x47, 4}, {0x87, 8}, {0xC7, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        Bench b;
        b.fifo(c.fcr);
        b.uart.write(1, 0x01, b.now);
        b.receive(c.level - 1);
        EXPECT_EQ(0xC1, b.uart.iir());
        b.receive(1);
        EXPECT_EQ(0xC4, b.uart.iir());
        b.uart.read(0, b.now);  // below the level again
        EXPECT_EQ(0xC1, b.uart.iir());
    }
}

// Line status beats the timeout, the timeout beats data available, which beats THR empty.
TEST(Uart16550, InterruptPrioritiesOverrunAndTimeout) {
    Bench b;
    b.fifo(0xC7);
    b.uart.write(4, 0x08, b.now);
    b.uart.write(1, 0x02, b.now);
    EXPECT_EQ(0xC2, b.uart.iir());
    EXPECT_EQ(0xC2, b.uart.read(2, b.now));  // reading IIR ends the THR empty report
    EXPECT_EQ(0xC1, b.uart.iir());
    b.uart.write(1, 0x05, b.now);

    b.receive(17);
    EXPECT_EQ(16u, b.uart.fifoCount());
    EXPECT_EQ(1u, b.uart.overruns());  // counted for the run's summary
    EXPECT_EQ(0xC6, b.uart.iir());
    EXPECT_TRUE(b.uart.read(5, b.now) & 0x02);
    EXPECT_FALSE(b.uart.read(5, b.now) & 0x02);  // read clears OE
    EXPECT_EQ(0xC4, b.uart.iir());
    for (unsigned i = 1; i <= 16; ++i)
        EXPECT_EQ(i, b.uart.read(0, b.now));  // the 17th was dropped

    // At 9600 8N1 a character is 1041.67 us: the third of a burst is in at 2083.33 (2084), and
    // four character times are 4166.67 us (4167), not four rounded ones (4168).
    const Micros start = b.now;
    b.receive(3);
    const Micros last = start + 2084, timeout = 4167;
    b.uart.service(last + timeout - 1);
    EXPECT_EQ(0xC1, b.uart.iir());
    EXPECT_EQ(last + timeout, b.uart.nextEvent(last + timeout - 1));
    b.uart.service(last + timeout);
    EXPECT_EQ(0xCC, b.uart.iir());
    b.uart.read(0, last + timeout);  // a read ends the timeout and re-arms it
    EXPECT_EQ(0xC1, b.uart.iir());
    b.uart.service(last + 2 * timeout - 1);
    EXPECT_EQ(0xC1, b.uart.iir());
    b.uart.service(last + 2 * timeout);
    EXPECT_EQ(0xCC, b.uart.iir());
    b.fifo(0xC3);  // receiver reset
    EXPECT_EQ(0u, b.uart.fifoCount());
    EXPECT_EQ(0xC1, b.uart.iir());
}

// Without the FIFO each byte not read in time is overwritten by the next: each one is lost.
TEST(Uart16550, OverwrittenHoldingRegisterCountsEveryLostByte) {
    Bench b;
    b.receive(4);
    EXPECT_EQ(3u, b.uart.overruns());
    EXPECT_EQ(4, b.uart.read(0, b.now));
    b.receive(1);
    EXPECT_EQ(3u, b.uart.overruns());
}

TEST(Uart16550, Out2GatesTheInterruptOutput) {
    Bench b;
    b.fifo(0x07);
    b.uart.write(1, 0x01, b.now);
    b.receive(1);
    EXPECT_EQ(0xC4, b.uart.iir());
    EXPECT_FALSE(b.uart.irqOutput());
    EXPECT_TRUE(b.levels.empty());
    b.uart.write(4, 0x08, b.now);
    EXPECT_EQ(std::vector<bool>{true}, b.levels);
    b.uart.write(4, 0x08, b.now);  // set again: no change
    b.uart.read(0, b.now);
    EXPECT_EQ((std::vector<bool>{true, false}), b.levels);
}

// A burst handed over at once enters the FIFO one character time apart.
TEST(Uart16550, BurstsArePacedAtTheLineRate) {
    Bench b;
    b.fifo(0xC7);
    b.uart.write(3, 0x80, 0);
    b.uart.write(0, 0x01, 0);
    b.uart.write(3, 0x03, 0);
    const Micros ct = b.uart.characterTime();
    b.line.push(b.now, 5);
    b.uart.service(b.now);
    EXPECT_EQ(1u, b.uart.fifoCount());
    const Micros second = b.uart.nextEvent(b.now);
    EXPECT_GE(second, b.now + ct - 1);
    EXPECT_LE(second, b.now + ct);
    b.uart.service(b.now + 4 * ct);
    EXPECT_EQ(5u, b.uart.fifoCount());
}

// A long burst takes its true time: a character is rarely a whole number of microseconds (86.806 us
// at 115200 8N1), and rounding each one up would make ten seconds at 115200 run 22 ms late.
TEST(Uart16550, LongBurstsTakeTheirExactTime) {
    struct Run {
        unsigned divisor;
        unsigned char lcr;
        unsigned long bytes;
    } runs[] = {{1, 0x03, 115200}, {12, 0x03, 9600}, {48, 0x1F, 2400}};  // 8N1, 8N1, 8E2
    for (const Run& r : runs) {
        SCOPED_TRACE(r.divisor);
        Bench b;
        b.fifo(0x07);
        b.uart.write(3, 0x80, 0);
        b.uart.write(0, static_cast<unsigned char>(r.divisor), 0);
        b.uart.write(3, r.lcr, 0);
        const pc::LineSettings s = b.uart.settings();
        b.line.push(b.now, r.bytes);
        Micros t = b.now, first = pc::kNever, last = 0;
        unsigned long got = 0;
        for (;;) {
            b.uart.service(t);
            while (b.uart.read(5, t) & 0x01) {
                b.uart.read(0, t);
                if (first == pc::kNever)
                    first = t;
                last = t;
                ++got;
            }
            if (got == r.bytes)
                break;
            const Micros next = b.uart.nextEvent(t);
            ASSERT_NE(next, pc::kNever) << got << " bytes in";
            t = next;
        }
        // (bytes - 1) * frameBits / baud seconds, in exact arithmetic.
        const double exact = double(r.bytes - 1) * s.frameBits() * 1e6 / double(s.baud);
        EXPECT_NEAR(double(last - first), exact, 1.0);
    }
}

}  // namespace
