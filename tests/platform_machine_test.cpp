// The machine around the devices: the virtual clock and its events, interrupt delivery, the BIOS
// words and the lazy wiring, the wire trace, the local date and the free-memory figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/pc/machine.h"
#include "platform/pc/uart16550.h"
#include "support/scripted_line.h"

namespace {

using pc::Micros;

// Checks that the free functions of pc, such as clock, sleep, peekw and outportb, act on whichever
// machine is installed and that its virtual time is exact to the microsecond. A test builds a
// machine, attaches or wires peers, installs it, then moves time and compares what the peers, the
// handler or the output recorded. Installed keeps the global pointer set for one scope; it is
// declared after the machine so that it is destroyed first and the pointer never outlives its
// target. The handler and the line factories report through globals, which outlast a single test.
struct Installed {
    explicit Installed(pc::Machine& m) { pc::install(&m); }
    ~Installed() { pc::install(nullptr); }
};

// A peer with timers only: it wants to act at the given times and records when it was asked.
struct TimerLine : ScriptedLine {
    std::vector<Micros> events;
    // Filled by receive on every call, whether or not a byte was due, so an entry proves the
    // machine stopped at that exact time.
    std::vector<Micros> polled;
    bool receive(Micros now, unsigned char& byte, Micros& arrival) override {
        polled.push_back(now);
        return ScriptedLine::receive(now, byte, arrival);
    }
    // The first entry later than now wins, so events must be in ascending order. The comparison is
    // strict: an event at now itself counts as past, which lets time move on from it. Bytes
    // scripted in the base class still count through the minimum.
    Micros nextEvent(Micros now) override {
        for (Micros e : events)
            if (e > now)
                return std::min(e, ScriptedLine::nextEvent(now));
        return ScriptedLine::nextEvent(now);
    }
};

bool polledAt(const TimerLine& line, Micros t) {
    for (Micros p : line.polled)
        if (p == t)
            return true;
    return false;
}

TEST(Machine, ClockReadingsStopAtEveryEvent) {
    pc::Machine machine(pc::ClockKind::Virtual);
    auto line = std::make_unique<TimerLine>();
    // Taken before the move: the machine then owns the line, and this reference is the test's way
    // back to it.
    TimerLine& peer = *line;
    peer.events = {2500, 2600, 170000000};
    machine.attach(1, std::move(line));
    Installed installed(machine);

    Micros previous = machine.now();
    while (machine.now() < 3000) {
        pc::clock();
        // A clock reading may move time by at most one millisecond, yet 2500 and 2600 lie inside
        // one such step and must both be polled.
        EXPECT_LE(machine.now() - previous, 1000u);
        previous = machine.now();
    }
    EXPECT_TRUE(polledAt(peer, 2500));
    EXPECT_TRUE(polledAt(peer, 2600));

    pc::sleep(180);  // through the event on the way, to the end exactly
    EXPECT_TRUE(polledAt(peer, 170000000));
    EXPECT_EQ(previous + 180000000u, machine.now());
    // The reading first: reading the clock moves the machine's time, and the order in which a
    // compiler evaluates the two sides of one comparison is not fixed.
    const long clockMs = pc::clock();
    EXPECT_EQ(long(machine.now() / 1000), clockMs);
}

int g_calls = 0;
bool g_flagInHandler = true;
void handler() {
    ++g_calls;
    // Sampled here because the flag is set again by the time advance returns to the test.
    g_flagInHandler = pc::installed()->interruptFlag();
    // End of interrupt to the interrupt controller; without it the controller would hold back
    // further requests of this level.
    pc::outportb(0x20, 0x20);
}

TEST(Machine, HandlerRunsWithTheFlagClearAndIretRestoresIt) {
    pc::Machine machine(pc::ClockKind::Virtual);
    auto line = std::make_unique<ScriptedLine>();
    ScriptedLine& peer = *line;
    machine.attach(1, std::move(line));
    Installed installed(machine);
    g_calls = 0;
    // IRQ 4 arrives at vector 8 + 4 = 0x0C. The mask 0xEF clears bit 4 to let it through, 0x01
    // enables the UART's received-data interrupt, and 0x08 sets OUT2, which gates the UART onto
    // the IRQ line.
    pc::setvect(0x0C, &handler);
    pc::outportb(0x21, 0xEF);
    pc::outportb(0x3F9, 0x01);
    pc::outportb(0x3FC, 0x08);
    peer.deliver(5000, {0x33});
    machine.advance(10000);
    EXPECT_EQ(1, g_calls);
    EXPECT_FALSE(g_flagInHandler);
    EXPECT_TRUE(machine.interruptFlag());
    // The handler left the byte unread, so it is still waiting in the receive register.
    EXPECT_EQ(0x33, pc::inportb(0x3F8));
    EXPECT_EQ(0xFF, pc::inportb(0x2FD)) << "COM2 has no card";
}

struct CountingKind {
    static int opens;
    static std::string argument;
};
int CountingKind::opens = 0;
std::string CountingKind::argument;

// The final argument decides the clock that fromEnvironment picks: true for "fake" gives a virtual
// one, false for "broken" a real one.
void registerKinds() {
    pc::registerLineKind(
        "fake",
        [](const std::string& argument, std::string&) -> std::unique_ptr<pc::Line> {
            ++CountingKind::opens;
            CountingKind::argument = argument;
            return std::make_unique<ScriptedLine>();
        },
        true);
    pc::registerLineKind(
        "broken",
        [](const std::string&, std::string& error) -> std::unique_ptr<pc::Line> {
            error = "printer switched off";
            return nullptr;
        },
        false);
}

TEST(Machine, WiringOpensAtTheFirstBiosWordRead) {
    registerKinds();
    pc::Machine machine(pc::ClockKind::Virtual);
    Installed installed(machine);
    // The counter is static and registerKinds does not reset it, so it is cleared before wiring.
    CountingKind::opens = 0;
    machine.wire(1, "fake:printer.json");
    machine.wire(2, "none");
    machine.wire(3, "broken");
    machine.wire(4, "");
    EXPECT_EQ(0, CountingKind::opens);
    EXPECT_EQ(nullptr, machine.line(1));

    EXPECT_EQ(0x3F8u, pc::peekw(0x40, 0));
    EXPECT_EQ(1, CountingKind::opens);
    EXPECT_EQ("printer.json", CountingKind::argument);
    // The same word by another address: 0x40 * 16 + 0 = 0x400. The line is already open, so the
    // count stays at 1.
    EXPECT_EQ(0x3F8u, pc::peekw(0, 0x400));
    EXPECT_EQ(1, CountingKind::opens);
    EXPECT_NE(nullptr, machine.line(1));

    EXPECT_EQ(0u, pc::peekw(0x40, 2));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0u, pc::peekw(0x40, 4));
    // A failed opening is remembered: the second read gives 0 again without a second message,
    // hence the single newline counted below.
    EXPECT_EQ(0u, pc::peekw(0x40, 4));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("COM3"));
    EXPECT_NE(std::string::npos, err.find("broken"));
    EXPECT_NE(std::string::npos, err.find("printer switched off"));
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n'));
    EXPECT_EQ(0u, pc::peekw(0x40, 6));
}

TEST(Machine, FromEnvironmentRunsVirtualForAVirtualKind) {
    registerKinds();
    // All four variables are set so that the caller's environment cannot influence the result.
    setenv("TAVRIN_COM1", "none", 1);
    setenv("TAVRIN_COM2", "fake", 1);
    setenv("TAVRIN_COM3", "none", 1);
    setenv("TAVRIN_COM4", "none", 1);
    unsetenv("TAVRIN_TRACE");
    std::unique_ptr<pc::Machine> machine = pc::Machine::fromEnvironment();
    EXPECT_EQ(pc::ClockKind::Virtual, machine->clockKind());
    Installed installed(*machine);
    EXPECT_EQ(0u, pc::peekw(0x40, 0));
    EXPECT_EQ(0x2F8u, pc::peekw(0x40, 2));

    setenv("TAVRIN_COM2", "broken", 1);
    EXPECT_EQ(pc::ClockKind::Real, pc::Machine::fromEnvironment()->clockKind());
    // The environment belongs to the whole process, so it is cleared for the tests that follow.
    for (const char* name : {"TAVRIN_COM1", "TAVRIN_COM2", "TAVRIN_COM3", "TAVRIN_COM4"})
        unsetenv(name);
}

TEST(Machine, TraceWritesEveryByteWithTimeAndPort) {
    const std::string path = testing::TempDir() + "/platform_trace.txt";
    {
        pc::Machine machine(pc::ClockKind::Virtual);
        auto line = std::make_unique<ScriptedLine>();
        ScriptedLine& peer = *line;
        machine.attach(2, std::move(line));
        ASSERT_TRUE(machine.traceTo(path));
        Installed installed(machine);
        machine.advance(12345);
        pc::outportb(0x2F8, 0x1B);
        peer.deliver(20000, {0x06});
        // Time goes from 12345 to 22345, past the arrival at 20000; the trace carries the arrival
        // time, not the time at which advance ended.
        machine.advance(10000);
    }  // the machine closes its trace
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ("   0.012345 COM2 > 1B\n   0.020000 COM2 < 06\n", text.str());
}

TEST(Machine, LocalDateFollowsTheVirtualClock) {
    pc::Machine machine(pc::ClockKind::Virtual);
    Installed installed(machine);
    pc::DateTime d = pc::localDateTime();
    EXPECT_EQ(2026, d.year);
    EXPECT_EQ(1, d.month);
    EXPECT_EQ(1, d.day);
    EXPECT_EQ(4, d.dayOfWeek);
    // 23:59:30 plus 45 seconds is 00:00:15 the next day. 2026 is no leap year, so 28 February
    // rolls over to 1 March, and the weekday wraps from 6 (Saturday) to 0 (Sunday).
    machine.setStartDate(pc::DateTime{2026, 2, 28, 23, 59, 30, 6});
    pc::sleep(45);
    d = pc::localDateTime();
    EXPECT_EQ(2026, d.year);
    EXPECT_EQ(3, d.month);
    EXPECT_EQ(1, d.day);
    EXPECT_EQ(0, d.hour);
    EXPECT_EQ(0, d.minute);
    EXPECT_EQ(15, d.second);
    EXPECT_EQ(0, d.dayOfWeek);
}

TEST(Machine, FarHeapIsTheHostFigureUnlessSet) {
    pc::Machine machine(pc::ClockKind::Virtual);
    Installed installed(machine);
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long kb = 0;
    while (meminfo >> key && key != "MemAvailable:")
        meminfo.ignore(256, '\n');
    meminfo >> kb;
    const unsigned long host = pc::farcoreleft();
    EXPECT_GT(host, 102400ul);
    // MemAvailable is in kilobytes. The extra 64 MiB allows for memory being freed between the two
    // readings.
    EXPECT_LE(host, kb * 1024 + 64 * 1024 * 1024);
    machine.setFarHeap(100000);
    EXPECT_EQ(100000ul, pc::farcoreleft());
}

}  // namespace
