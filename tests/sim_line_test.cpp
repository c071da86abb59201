// The simulated printer as a line of the emulated PC: character times at both ends' speeds,
// garbling across a speed mismatch, the events the line reports, and the "sim" wiring.
#include <gtest/gtest.h>

#include "platform/pc/machine.h"
#include "platform/pc/pc.h"
#include "sim/printer_line.h"
#include "support/sim_host.h"

namespace {

pc::LineSettings at(unsigned long baud) {
    pc::LineSettings s;
    s.baud = baud;
    s.dtr = s.rts = true;
    return s;
}

struct Got {
    unsigned char byte;
    pc::Micros at;
};

// Everything the line delivers up to `until`, moving from event to event.
std::vector<Got> drain(sim::PrinterLine& line, pc::Micros from, pc::Micros until) {
    std::vector<Got> got;
    for (pc::Micros t = from; t <= until;) {
        unsigned char b;
        pc::Micros arrival;
        while (line.receive(t, b, arrival)) {
            got.push_back({b, arrival});
        }
        const pc::Micros next = line.nextEvent(t);
        if (next == pc::kNever) {
            break;
        }
        EXPECT_GT(next, t);
        t = next;
    }
    return got;
}

const std::vector<unsigned char> kTest = simtest::frame({0x1B, 0x13});

TEST(SimLine, BytesTakeTheirCharacterTimeBothWays) {
    sim::PrinterLine line(sim::defaultPrinter());
    line.configure(at(9600), 0);
    // The UART hands bytes over at once; the line sends them one character time apart.
    for (unsigned char b : kTest) {
        line.transmit(b, 1000);
    }
    const std::vector<Got> answer = drain(line, 1000, 100000);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0].byte, 0x06);
    // Seven bytes of 1041.67 us (7291.67, not seven rounded ones), the printer's 1 ms, and its
    // first answer byte; the second answer byte ends two character times (2083.33) after its start.
    EXPECT_EQ(answer[0].at, 1000u + 7292u + 1000u + 1042u);
    EXPECT_EQ(answer[1].at - answer[0].at, 2084u - 1042u);
    const std::vector<sim::LogEntry> frames = line.printer().entries(sim::LogEntry::Kind::Frame);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].time, 1000u + 7292u);
}

TEST(SimLine, AMismatchedSpeedGarblesBytes) {
    {
        SCOPED_TRACE("host at 115200, printer at 9600");
        sim::PrinterLine line(sim::defaultPrinter());
        line.configure(at(115200), 0);
        for (int i = 0; i < 4; ++i) {
            for (unsigned char b : kTest) {
                line.transmit(b, 1000);
            }
        }
        EXPECT_TRUE(drain(line, 1000, 1000000).empty()) << "no frame was heard";
        const std::vector<sim::LogEntry> noise = line.printer().entries(sim::LogEntry::Kind::Noise);
        ASSERT_EQ(noise.size(), 1u);
        EXPECT_EQ(noise[0].bytes, (std::vector<unsigned char>{0xFF, 0xFF})) << "one byte per twelve";
        EXPECT_TRUE(noise[0].hostError);
    }
    {
        SCOPED_TRACE("printer switched to 115200, host left at 9600");
        sim::PrinterLine line(sim::defaultPrinter());
        line.configure(at(9600), 0);
        for (unsigned char b : simtest::frame({0x1B, 'b'})) {
            line.transmit(b, 1000);
        }
        const std::vector<Got> got = drain(line, 1000, 800000);
        ASSERT_GT(got.size(), 3u);
        EXPECT_EQ(std::vector<unsigned char>({got[0].byte, got[1].byte, got[2].byte}),
                  (std::vector<unsigned char>{0x06, 0x00, 0x00}));
        // Package 0 (4102 bytes at 115200) arrives as one 0xFF per twelve bytes.
        EXPECT_EQ(got.size() - 3, 4102u / 12u);
        for (std::size_t i = 3; i < got.size(); ++i) {
            ASSERT_EQ(got[i].byte, 0xFF);
        }
    }
}

TEST(SimLine, NextEventReportsThePrintersTimers) {
    sim::PrinterLine line(sim::defaultPrinter());
    line.configure(at(9600), 0);
    for (unsigned char b : simtest::frame({0x1B, 'd'})) {
        line.transmit(b, 0);
    }
    const std::vector<Got> answer = drain(line, 0, 20000);
    ASSERT_EQ(answer.size(), 3u);
    line.configure(at(115200), 20000);
    // Nothing to receive until the pause after the answer ends and package 0 begins.
    const pc::Micros pauseEnd = answer[2].at + 200000;
    EXPECT_EQ(line.nextEvent(20000), pauseEnd);
    const std::vector<Got> package0 = drain(line, 20000, pauseEnd + 4102 * 87);
    ASSERT_EQ(package0.size(), 4102u);
    EXPECT_EQ(package0[0].at, pauseEnd + 87);
    // 4101 more characters of 86.806 us: 355989.6, where rounded ones would take 356787.
    EXPECT_EQ(package0.back().at - package0[0].at, 355990u);
    // Without an answer, the next thing is the resend one second after the package's last byte.
    EXPECT_EQ(line.nextEvent(package0.back().at), package0.back().at + 1000000);
}

TEST(SimLine, TheSimWiringReachesThePrinter) {
    sim::registerLineKind();
    pc::Machine machine(pc::ClockKind::Virtual);
    machine.wire(1, "sim");
    machine.wire(2, "sim:/nonexistent/printer.json");
    pc::install(&machine);
    EXPECT_NE(pc::peekw(0x40, 0), 0u);
    EXPECT_EQ(pc::peekw(0x40, 2), 0u) << "a description that cannot be read leaves the port out";
    sim::Printer* printer = sim::PrinterLine::of(machine.line(1));
    ASSERT_NE(printer, nullptr);
    EXPECT_EQ(printer->description().model, "VT-410 LX");

    // The connection test through the UART at 9600 with its FIFO on.
    const unsigned base = 0x3F8;
    pc::outportb(base + 3, 0x80);
    pc::outportb(base + 0, 12);
    pc::outportb(base + 1, 0);
    pc::outportb(base + 3, 0x03);
    pc::outportb(base + 2, 0x07);
    pc::outportb(base + 4, 0x03);
    for (unsigned char b : kTest) {
        while (!(pc::inportb(base + 5) & 0x20)) {
        }
        pc::outportb(base, b);
    }
    pc::delay(50);
    std::vector<unsigned char> answer;
    while (pc::inportb(base + 5) & 0x01) {
        answer.push_back(pc::inportb(base));
    }
    EXPECT_EQ(answer, (std::vector<unsigned char>{0x06, 0x00, 0x00}));
    EXPECT_EQ(printer->hostErrors(), 0u);
    pc::install(nullptr);
}

}  // namespace
