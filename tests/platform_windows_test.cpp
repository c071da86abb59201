// The Windows host under Wine: files replaced in one step, the wait on the lines' events, the
// calendar, and a COM port that is not there.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/host.h"
#include "platform/host_lines.h"
#include "support/windows_dir.h"

namespace {

TEST(WindowsFiles, RenameReplacesAnExistingFileAndFailsCleanlyWithoutASource) {
    test::WindowsDir dir;
    test::WindowsDir::write("TAVRIN.TMP", "0");
    test::WindowsDir::write("TAVRIN.RET", "3");
    ASSERT_EQ(0, std::rename("TAVRIN.TMP", "TAVRIN.RET"));
    EXPECT_EQ("0", test::WindowsDir::read("TAVRIN.RET"));
    EXPECT_FALSE(test::WindowsDir::exists("TAVRIN.TMP"));
    // No source: the target stays as it was.
    EXPECT_EQ(-1, std::rename("TAVRIN.TMP", "TAVRIN.RET"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ("0", test::WindowsDir::read("TAVRIN.RET"));
}

TEST(WindowsHost, WaitReportsTheReadyEventsOnly) {
    HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr),
                        CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    const int waitables[2] = {int(std::intptr_t(events[0])), int(std::intptr_t(events[1]))};
    bool ready[2] = {true, true};
    EXPECT_EQ(0, pc::host::waitReady(waitables, 2, 0, ready));
    EXPECT_FALSE(ready[0] || ready[1]);
    SetEvent(events[1]);
    EXPECT_EQ(1, pc::host::waitReady(waitables, 2, 1000000, ready));
    EXPECT_FALSE(ready[0]);
    EXPECT_TRUE(ready[1]);
    SetEvent(events[0]);
    EXPECT_EQ(2, pc::host::waitReady(waitables, 2, 1000000, ready));
    EXPECT_TRUE(ready[0] && ready[1]);
    for (HANDLE e : events)
        CloseHandle(e);
}

TEST(WindowsHost, ClockRunsForwardAndTheCalendarRoundTrips) {
    const pc::Micros a = pc::host::monotonicMicros();
    pc::host::sleepFor(1000);
    EXPECT_GE(pc::host::monotonicMicros() - a, pc::Micros(1000));
    const std::time_t t = 1767225600;  // 2026-01-01 00:00:00 UTC
    std::tm tm{};
    pc::host::utcTime(t, tm);
    EXPECT_EQ(126, tm.tm_year);
    EXPECT_EQ(0, tm.tm_mon);
    EXPECT_EQ(1, tm.tm_mday);
    EXPECT_EQ(4, tm.tm_wday);
    EXPECT_EQ(t, pc::host::fromUtc(tm));
}

TEST(WindowsHost, DefaultWiringIsThePcsOwnPortsAndDevicesAreNamed) {
    EXPECT_EQ("COM1", pc::host::defaultWiring(1));
    EXPECT_EQ("COM4", pc::host::defaultWiring(4));
    EXPECT_TRUE(pc::host::namesDevice("com1.txt"));
    EXPECT_FALSE(pc::host::namesDevice("saida.mf"));
}

TEST(WindowsSerial, APortThatIsNotThereSaysSo) {
    std::string error;
    EXPECT_EQ(nullptr, pc::openHostSerialLine("COM97", error));
    EXPECT_EQ(0u, error.rfind("no such port", 0)) << error;
}

}  // namespace
