// The built tavrin on a host whose timer is coarse, as Windows' is without a high-resolution timer
// (a tick of 15.6 ms): every timed wait of the real clock lasts a whole number of 16 ms ticks
// (TAVRIN_TIMER_ROUND_MS=16), while bytes that come still end a wait at once. The MF against the
// paced ecfsim over a pseudo-terminal must still be answered the first time, byte for byte the
// in-process download.
#include <gtest/gtest.h>

#include <string>

#include "support/realtime_run.h"

namespace {

using namespace test::realtime;

TEST(CoarseTimer, MfOverAPseudoTerminalWithSixteenMillisecondTicks) {
    const std::string expected = inProcess(kRandomMf, kMf);
    test::TempDir dir;
    RealPrinter printer(dir, kRandomMf);
    const test::RunResult run =
        test::RunBinary(TAVRIN_BINARY, kMf, dir.path(), {{1, printer.wiring}}, {"TAVRIN_TIMER_ROUND_MS=16"});
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(run, log, 1);
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
}

}  // namespace
