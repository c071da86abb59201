// ecfsim's wait before the printer's next deadline or output, against clocks the test moves.
#include <gtest/gtest.h>

#include "sim/serve_wait.h"

namespace {

TEST(ServeWait, TheClockIsReadOnceSoADeadlinePassedMeanwhileIsNotAWrappedWait) {
    // Every reading is 500 us after the one before: the deadline, 300 us after the first reading,
    // has passed by the second. Read twice, the difference would wrap and the wait be the cap.
    sim::Micros clock = 1000000;
    int readings = 0;
    auto moving = [&] {
        ++readings;
        const sim::Micros t = clock;
        clock += 500;
        return t;
    };
    EXPECT_LE(sim::serveWaitMs(1000300, moving, 200), 1);
    EXPECT_EQ(readings, 1);
}

TEST(ServeWait, RoundsUpAndKeepsToTheCap) {
    sim::Micros t = 5000000;  // read by the clock below, so not a constant
    auto fixed = [t] { return t; };
    const struct {
        sim::Micros next;
        int ms;
    } cases[] = {
        {t - 1, 0},        {t, 0},
        {t + 1, 1},        {t + 1000, 1},
        {t + 1001, 2},     {t + 199000, 199},
        {t + 250000, 200}, {sim::kNever, 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::serveWaitMs(c.next, fixed, 200), c.ms) << c.next - t;
}

// Bytes found after a deadline that passed while ecfsim waited (it was held up) count as having
// come just before it; any other bytes came when they were read.
TEST(ServeWait, BytesFoundLateAfterADeadlineCountAsBeforeIt) {
    const struct {
        sim::Micros readAt, lookedAt, due, stamp;
    } cases[] = {
        {5000, 1000, 4000, 3999},         // the deadline passed during the wait: just before it
        {5000, 1000, 5000, 4999},         // read at the deadline itself
        {5000, 1000, 6000, 5000},         // the deadline is still ahead: when read
        {5000, 4000, 4000, 5000},         // the deadline had passed before the wait began
        {5000, 1000, sim::kNever, 5000},  // no deadline
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::inputStamp(c.readAt, c.lookedAt, c.due), c.stamp)
            << c.readAt << " " << c.lookedAt << " " << c.due;
}

}  // namespace
