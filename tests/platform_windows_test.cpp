// The Windows host under Wine: the file services, SHA-256, the trace's file, the wait on the
// lines' events, the calendar, and a COM port that is not there.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/common/file_services.h"
#include "platform/host/file_faults.h"
#include "platform/host/files.h"
#include "platform/host/host_lines.h"
#include "platform/host/sha256.h"
#include "platform/pc/trace.h"
#include "support/windows_dir.h"

namespace {

// The names in the current folder.
std::vector<std::string> namesHere() {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA("*", &found);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

int g_failAt = 0;  // the fault seam fails its g_failAt-th question (1-based); 0: never
int g_asked = 0;

bool failNth() {
    return ++g_asked == g_failAt;
}

// Every failure point of a rewrite leaves the old file as it was and no temporary file; with no
// failure the file is replaced, in one step, and nothing else is left.
TEST(WindowsFiles, ReplaceFileFailsCleanlyAtEveryStepAndOtherwiseReplaces) {
    test::WindowsDir dir;
    test::WindowsDir::write("TAVRIN.RET", "3");
    pc::setFileFault(failNth);
    int points = 0;
    int movedAt = 0;
    for (g_failAt = 1;; ++g_failAt) {
        g_asked = 0;
        const bool ok = pc::replaceFile("TAVRIN.RET", "0", 1);
        if (g_asked < g_failAt) {
            EXPECT_TRUE(ok);
            break;
        }
        ++points;
        EXPECT_FALSE(ok) << "failure point " << g_failAt;
        // Only the last point (the move made durable) comes after the move itself.
        if (test::WindowsDir::read("TAVRIN.RET") == "0") {
            EXPECT_EQ(0, movedAt) << "replaced at failure point " << g_failAt;
            movedAt = g_failAt;
            test::WindowsDir::write("TAVRIN.RET", "3");
        }
        EXPECT_EQ(std::vector<std::string>{"TAVRIN.RET"}, namesHere()) << "failure point " << g_failAt;
    }
    pc::setFileFault(nullptr);
    EXPECT_GE(points, 5);
    EXPECT_EQ(points, movedAt);
    EXPECT_EQ("0", test::WindowsDir::read("TAVRIN.RET"));
    EXPECT_EQ(std::vector<std::string>{"TAVRIN.RET"}, namesHere());
    EXPECT_FALSE(pc::replaceFile("nowhere\\TAVRIN.RET", "0", 1));
}

TEST(WindowsFiles, ReadFileTakesRegularFilesOnlyAndStopsAtItsLimit) {
    test::WindowsDir dir;
    test::WindowsDir::write("tavrin.bin", "abcdef");
    CreateDirectoryA("sub", nullptr);
    std::string data, why;
    EXPECT_EQ(pc::ReadOutcome::Read, pc::readFile("TAVRIN.BIN", 6, data, why));
    EXPECT_EQ("abcdef", data);
    EXPECT_EQ(pc::ReadOutcome::TooLarge, pc::readFile("tavrin.bin", 4, data, why));
    EXPECT_EQ("abcd", data);
    EXPECT_EQ(pc::ReadOutcome::Absent, pc::readFile("tav.tmp", 4, data, why));
    EXPECT_EQ(pc::ReadOutcome::Refused, pc::readFile("sub", 4, data, why));
    EXPECT_EQ(pc::ReadOutcome::Refused, pc::readFile("NUL", 4, data, why)) << why;
    EXPECT_EQ("a device", why);
}

TEST(WindowsFiles, TheOutputFileIsADiskFileAndRemovedOnlyWhileTheNameLeadsToIt) {
    test::WindowsDir dir;
    std::string why;
    {
        pc::OutputFile out;
        EXPECT_FALSE(out.open("NUL", why));
        CreateDirectoryA("sub", nullptr);
        EXPECT_FALSE(out.open("sub", why));
        EXPECT_EQ("a directory", why);
    }
    {
        pc::OutputFile out;
        ASSERT_TRUE(out.open("saida.mf", why)) << why;
        EXPECT_TRUE(out.created());
        EXPECT_TRUE(out.write("12345", 5) && out.sync());
        out.remove();
        out.close();
        EXPECT_FALSE(test::WindowsDir::exists("saida.mf"));
    }
    test::WindowsDir::write("saida.mf", "old contents");
    ASSERT_TRUE(pc::writeWholeFile("SAIDA.MF", "new", 3, why)) << why;
    EXPECT_EQ("new", test::WindowsDir::read("saida.mf"));
    EXPECT_TRUE(pc::sameFile("saida.mf", ".\\SAIDA.MF"));
    test::WindowsDir::write("outro.mf", "new");
    EXPECT_FALSE(pc::sameFile("saida.mf", "outro.mf"));
    // A name that cannot be represented: a plain reason, not an error number.
    pc::OutputFile out;
    EXPECT_FALSE(out.open("sa?da.mf", why));
    EXPECT_EQ(0u, why.rfind("not a file name Windows can use here", 0)) << why;
}

// The output file is read back through its own handle, which nothing else may open by its name
// while it is held; the writes go on where they were.
TEST(WindowsFiles, TheOutputFileIsReadBackThroughItsHandle) {
    test::WindowsDir dir;
    std::string why;
    pc::OutputFile out;
    ASSERT_TRUE(out.open("saida.mfd", why)) << why;
    ASSERT_TRUE(out.write("12345", 5));
    char piece[8] = {};
    EXPECT_EQ(3, out.readAt(1, piece, 3));
    EXPECT_EQ(std::string("234"), std::string(piece, 3));
    EXPECT_EQ(2, out.readAt(3, piece, sizeof piece)) << "short only at the end";
    EXPECT_EQ(0, out.readAt(9, piece, sizeof piece));
    ASSERT_TRUE(out.write("67", 2));
    EXPECT_EQ(7, out.readAt(0, piece, sizeof piece));
    EXPECT_EQ(std::string("1234567"), std::string(piece, 7));
    out.close();
    EXPECT_EQ(-1, out.readAt(0, piece, sizeof piece)) << "closed";
    EXPECT_EQ("1234567", test::WindowsDir::read("saida.mfd"));
}

TEST(WindowsSha256, KnownDigestsWholeAndInPieces) {
    struct Case {
        std::string text;
        const char* digest;
    };
    for (const Case& c : {Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                          Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                          Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}}) {
        pc::Sha256 whole;
        whole.update(c.text.data(), c.text.size());
        EXPECT_EQ(c.digest, whole.finish()) << c.text;
        pc::Sha256 pieces;
        for (char ch : c.text)
            pieces.update(&ch, 1);
        EXPECT_EQ(c.digest, pieces.finish()) << c.text;
        EXPECT_EQ("", pieces.finish()) << "finished once";
    }
}

// The trace's file: written as on any host, and refused where it cannot be.
TEST(WindowsTrace, WritesTheBytesAndRefusesAFolder) {
    test::WindowsDir dir;
    std::string error;
    std::unique_ptr<pc::WireTrace> trace = pc::WireTrace::create("wire.txt", error);
    ASSERT_TRUE(trace) << error;
    trace->record(1, true, 0x1B, 1);
    trace->record(2, false, 0x06, 2500000);
    trace->close();
    EXPECT_EQ("   0.000001 COM1 > 1B\n   2.500000 COM2 < 06\n", test::WindowsDir::read("wire.txt"));
    CreateDirectoryA("sub", nullptr);
    EXPECT_EQ(nullptr, pc::WireTrace::create("sub", error));
    EXPECT_EQ("a directory", error);
}

// Both kinds of wait: an on-time one spends the end of its span awake, looking at the events.
TEST(WindowsHost, WaitReportsTheReadyEventsOnly) {
    for (const bool onTime : {false, true}) {
        SCOPED_TRACE(onTime ? "on time" : "plain");
        HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr),
                            CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        const int waitables[2] = {int(std::intptr_t(events[0])), int(std::intptr_t(events[1]))};
        bool ready[2] = {true, true};
        EXPECT_EQ(0, pc::host::waitReady(waitables, 2, 0, ready, onTime));
        EXPECT_FALSE(ready[0] || ready[1]);
        // Nothing ready: the wait ends on its time-out, an on-time one never before its span.
        const pc::Micros start = pc::host::monotonicMicros();
        EXPECT_EQ(0, pc::host::waitReady(waitables, 2, 2500, ready, onTime));
        if (onTime) {
            EXPECT_GE(pc::host::monotonicMicros() - start, pc::Micros(2500));
        }
        EXPECT_FALSE(ready[0] || ready[1]);
        // A span that an on-time wait spends awake throughout, then a long one.
        for (const pc::Micros span : {pc::Micros(500), pc::Micros(1000000)}) {
            ResetEvent(events[0]);
            SetEvent(events[1]);
            EXPECT_EQ(1, pc::host::waitReady(waitables, 2, span, ready, onTime));
            EXPECT_FALSE(ready[0]);
            EXPECT_TRUE(ready[1]);
            SetEvent(events[0]);
            EXPECT_EQ(2, pc::host::waitReady(waitables, 2, span, ready, onTime));
            EXPECT_TRUE(ready[0] && ready[1]);
        }
        for (HANDLE e : events)
            CloseHandle(e);
    }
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

TEST(WindowsSerial, APortThatIsNotThereSaysSoAndListsThePortsInTheirOrder) {
    std::string error;
    EXPECT_EQ(nullptr, pc::openHostSerialLine("COM97", error));
    EXPECT_EQ(0u, error.rfind("no such port", 0)) << error;
    // "...; this machine has COM2, COM10": by number, not as text.
    unsigned long previous = 0;
    for (std::size_t at = error.find("COM"); at != std::string::npos; at = error.find("COM", at + 3)) {
        const unsigned long number = std::strtoul(error.c_str() + at + 3, nullptr, 10);
        EXPECT_LT(previous, number) << error;
        previous = number;
    }
}

}  // namespace
