// The received bytes of a host line and their arrival times (platform/pc/arrivals.h), driven by reads
// at given times: no host and no clock.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/pc/arrivals.h"

namespace {

using pc::Arrivals;
using pc::Micros;

// 100000 baud 8N1: exactly 100 us a character, so the stamps read as plain sums.
pc::LineSettings wire(unsigned long baud = 100000) {
    pc::LineSettings s;
    s.baud = baud;
    return s;
}

// One look at `at` that reads `count` bytes (0, 1, 2, ... mod 256); what it took, handed out.
std::vector<Micros> look(Arrivals& a, std::size_t count, Micros at) {
    const std::size_t room = a.beginRead(at);
    EXPECT_GE(room, count);
    for (std::size_t i = 0; i < count; ++i)
        a.add(static_cast<unsigned char>(i));
    a.endRead(at);
    std::vector<Micros> stamps;
    unsigned char byte;
    Micros arrival;
    while (a.take(byte, arrival)) {
        EXPECT_EQ(byte, static_cast<unsigned char>(stamps.size()));
        stamps.push_back(arrival);
    }
    return stamps;
}

struct Read {
    std::size_t count;
    Micros at;
    std::vector<Micros> stamps;
};

struct StampCase {
    std::string what;
    unsigned long baud;
    std::vector<Read> reads;  // in order; each after the ones before
};

TEST(Arrivals, StampsEachReadAsTheWireCarriedIt) {
    const std::vector<StampCase> cases = {
        {"the first read on a quiet line ends at the read", 100000, {{3, 10000, {9800, 9900, 10000}}}},
        {"a quiet line is stamped back to the read, not to the previous one",
         100000,
         {{1, 1000, {1000}}, {0, 5000, {}}, {2, 10000, {9900, 10000}}}},
        {"a line busy at the previous read goes on right behind the byte before, however late the "
         "read",
         100000,
         {{3, 1000, {800, 900, 1000}}, {4, 40000, {1100, 1200, 1300, 1400}}}},
        {"busy counts up to one character and the slack after the last byte",
         100000,
         {{1, 1000, {1000}}, {0, 3100, {}}, {1, 9000, {3100}}}},
        {"a microsecond past that the line was quiet",
         100000,
         {{1, 1000, {1000}}, {0, 3101, {}}, {1, 9000, {9000}}}},
        {"never before the previous read: a quiet line's burst longer than the gap runs past the read",
         100000,
         {{1, 1000, {1000}},
          {0, 5000, {}},
          {10, 5500, {5000, 5100, 5200, 5300, 5400, 5500, 5600, 5700, 5800, 5900}}}},
        {"a burst longer than the time since the start begins at 0, and the next read comes one "
         "character behind it",
         100000,
         {{20, 1000, {0,    100,  200,  300,  400,  500,  600,  700,  800,  900,
                      1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900}},
          {2, 1500, {2000, 2100}}}},
        {"at 9600 each byte is placed from the read's first one, not summed from rounded characters",
         9600,
         {{4, 10000, {6875, 7917, 8959, 10000}}, {2, 10500, {11042, 12084}}}},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.what);
        Arrivals a;
        a.setWire(wire(c.baud));
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i));
            EXPECT_EQ(look(a, c.reads[i].count, c.reads[i].at), c.reads[i].stamps);
        }
    }
}

TEST(Arrivals, ReadsAgainOnlyWhenEmptyAndDueAndSaysWhenTheOldestByteIsDue) {
    Arrivals a;
    a.setWire(wire());
    EXPECT_TRUE(a.readDue(0));
    EXPECT_EQ(a.nextEvent(0), pc::kNever);

    a.beginRead(1000);
    a.add(0x10);
    a.add(0x20);
    a.endRead(1000);  // stamped 900 and 1000
    EXPECT_FALSE(a.readDue(1000 + Arrivals::kPollInterval)) << "bytes still queued";
    EXPECT_EQ(a.nextEvent(800), 900u);
    EXPECT_EQ(a.nextEvent(950), 950u) << "already due";

    unsigned char byte = 0;
    Micros arrival = 0;
    ASSERT_TRUE(a.take(byte, arrival));
    EXPECT_EQ(byte, 0x10);
    EXPECT_EQ(arrival, 900u);
    ASSERT_TRUE(a.take(byte, arrival));
    EXPECT_EQ(byte, 0x20);
    EXPECT_EQ(arrival, 1000u);
    EXPECT_FALSE(a.take(byte, arrival));

    EXPECT_FALSE(a.readDue(1000 + Arrivals::kPollInterval - 1));
    EXPECT_TRUE(a.readDue(1000 + Arrivals::kPollInterval));
    EXPECT_EQ(a.nextPoll(), 1000 + Arrivals::kPollInterval);
    EXPECT_EQ(a.nextEvent(1200), pc::kNever) << "empty and not holding: nothing scheduled";

    // A line that goes dead drops what it holds.
    a.beginRead(2000);
    a.add(0x30);
    a.endRead(2000);
    a.clear();
    EXPECT_FALSE(a.take(byte, arrival));
    EXPECT_EQ(a.held(2000), 0u);
}

TEST(Arrivals, BoundCountsWhatIsQueuedAndWhatWasHandedOutAheadOfTheMachine) {
    Arrivals a;
    a.setWire(wire());
    // 20 bytes read at 1000 are stamped 0..1900: ahead of the machine until 1900.
    a.beginRead(1000);
    for (int i = 0; i < 20; ++i)
        a.add(0);
    a.endRead(1000);
    EXPECT_EQ(a.held(1000), 20u);
    EXPECT_EQ(a.room(1000), Arrivals::kHeldBound - 20);
    unsigned char byte;
    Micros arrival;
    for (int i = 0; i < 5; ++i)
        a.take(byte, arrival);  // the last handed out came at 400
    EXPECT_EQ(a.held(300), 15u + 2u) << "15 queued, and the bytes of 300..400 handed out";
    while (a.take(byte, arrival)) {
    }
    EXPECT_EQ(a.held(1000), 10u) << "900 us ahead: the bytes of 1000..1900";
    EXPECT_EQ(a.held(1850), 1u);
    EXPECT_EQ(a.held(1900), 0u);
}

TEST(Arrivals, AFloodHoldsTheBoundUntilTheWireHasMadeRoomForAWholeRead) {
    Arrivals a;
    a.setWire(wire());
    // A peer faster than the wire: a whole bound read at once, stamped 0..6553500.
    ASSERT_EQ(a.beginRead(0), Arrivals::kHeldBound);
    for (std::size_t i = 0; i < Arrivals::kHeldBound; ++i)
        a.add(0);
    a.endRead(0);
    EXPECT_EQ(a.room(0), 0u);
    unsigned char byte;
    Micros arrival;
    while (a.take(byte, arrival)) {
    }
    EXPECT_EQ(arrival, 6553500u);
    EXPECT_EQ(a.held(0), Arrivals::kHeldBound) << "all of it still ahead of the machine";

    EXPECT_EQ(a.beginRead(0), 0u);
    EXPECT_TRUE(a.holding());
    a.endRead(0);
    // Room for a whole read once the wire has only kHeldBound - kReadSize characters left ahead.
    const Micros reopen = 6553500 - (Arrivals::kHeldBound - Arrivals::kReadSize) * 100;
    EXPECT_EQ(reopen, 409500u);
    EXPECT_EQ(a.nextEvent(0), reopen);
    EXPECT_EQ(a.nextEvent(reopen + 7), reopen + 7) << "already open";
    EXPECT_EQ(a.room(reopen - 100), Arrivals::kReadSize - 2);
    EXPECT_EQ(a.room(reopen), Arrivals::kReadSize - 1);

    // The look at the reopen time finds room and stops holding.
    EXPECT_EQ(a.beginRead(reopen), Arrivals::kReadSize - 1);
    EXPECT_FALSE(a.holding());
    a.endRead(reopen);
    EXPECT_EQ(a.nextEvent(reopen), pc::kNever);

    // A look that fills its room holds the bound too.
    a.beginRead(reopen + 1);
    a.holdBound();
    EXPECT_TRUE(a.holding());
    EXPECT_EQ(a.nextEvent(0), reopen);
}

}  // namespace
