// The request planner against real profiles: each case writes "tavrin.bin" with Create and
// Append in a fresh working directory, opens it for its printer and plans one request.
//
//   MfdPlanCoo        the COO searches: end and start entries, widening, the used size, exits
//   MfdPlanCooLowEnd  requests at or below a user's COO 0, COOs the command cannot carry
//   MfdPlanDate       the date searches: strict end, the last entry, widening by days, pre-2000
//   MfdPlanUsedSize   the used size is asked again in every pass beyond the profile
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "profile/profiler.h"
#include "protocol/mfdplan.h"
#include "time/rtcclasses.h"

namespace {

const char kSerie[] = "SERIE-TESTE-0001";
const char kSerieMFD[] = "MFD-TESTE-0001";

struct Entry {
    DWORD address;
    DWORD coo;
    BYTE user;
    DWORD data;  // AbsoluteTimeRtc seconds
};

DWORD Date(int day, int month, int year, int hour = 0, int minute = 0) {
    CalendarRtc cal;
    cal.day = static_cast<Card8>(day);
    cal.month = static_cast<Card8>(month);
    cal.year = static_cast<Card16>(year);
    cal.hour = static_cast<Card8>(hour);
    cal.minute = static_cast<Card8>(minute);
    AbsoluteTimeRtc at;
    at = cal;
    return at.GetSec();
}

bool IsSixDigits(const char* text) {
    for (int i = 0; i < 6; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return text[6] == '\0';
}

// The command as the protocol would run it; a date request with a payload that is not six digits
// twice shows as such.
std::string Describe(const MfdRequest& request) {
    char text[80];
    switch (request.kind) {
        case MfdRequest::Whole:
            return "Total";
        case MfdRequest::ByCOO:
            std::snprintf(text, sizeof text, "PorCOO(%lu, %lu, %u)", request.firstCOO, request.lastCOO,
                          request.user);
            return text;
        case MfdRequest::ByDate:
            if (!IsSixDigits(request.initialDate) || !IsSixDigits(request.finalDate))
                return "PorData with a bad date";
            std::snprintf(text, sizeof text, "PorData(%s, %s)", request.initialDate, request.finalDate);
            return text;
    }
    return "unknown kind";
}

// The used-size query: answers[i] in pass i, the last answer from then on; counts the calls.
struct UsedSizeFake {
    std::vector<DWORD> answers;
    int calls = 0;
    MfdUsedSize Function() {
        return [this] {
            DWORD answer = answers.empty() ? 0 : answers[std::min<size_t>(calls, answers.size() - 1)];
            ++calls;
            return answer;
        };
    }
};

struct CooCase {
    const char* name;
    std::vector<Entry> entries;
    unsigned long firstCOO, lastCOO;
    unsigned int user;
    std::vector<DWORD> usedSizes;
    const char* expected;
    int usedSizeCalls;
};

class MfdPlanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The profile stamps its update times with the machine's local date.
        pc::install(&m_machine);
        m_oldDir = std::filesystem::current_path();
        char dirTemplate[] = "/tmp/mfdplan-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        m_dir = dirTemplate;
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
    }
    void TearDown() override {
        m_profile.Close();
        ASSERT_EQ(chdir(m_oldDir.c_str()), 0);
        std::filesystem::remove_all(m_dir);
        pc::install(nullptr);
    }

    // Writes a profile holding `entries` in this order and opens it for the test printer.
    void Load(const std::vector<Entry>& entries) {
        ASSERT_TRUE(m_profile.Create(kSerie, kSerieMFD));
        for (const Entry& e : entries) {
            StartSectorInfo info;
            info.Init(e.address, e.coo, AbsoluteTimeRtc(e.data), e.user);
            ASSERT_TRUE(m_profile.Append(info));
        }
        ASSERT_TRUE(m_profile.Open(kSerie, kSerieMFD));
        ASSERT_EQ(m_profile.GetItems(), entries.size());
    }

    // Plans each case on a fresh profile of its own entries.
    void RunCooCases(const std::vector<CooCase>& cases) {
        for (const CooCase& c : cases) {
            SCOPED_TRACE(c.name);
            Load(c.entries);
            if (HasFatalFailure())
                return;
            UsedSizeFake usedSize{c.usedSizes};
            MfdRequest request =
                PlanCOORequest(m_profile, c.firstCOO, c.lastCOO, c.user, usedSize.Function());
            EXPECT_EQ(Describe(request), c.expected);
            EXPECT_EQ(usedSize.calls, c.usedSizeCalls);
            m_profile.Close();
        }
    }

    pc::Machine m_machine{pc::ClockKind::Virtual};
    Profiler m_profile;
    std::filesystem::path m_oldDir;
    std::filesystem::path m_dir;
};

// Start sectors of user 1 with COO 10, 50 and 90; the variants move or add one.
const std::vector<Entry> kProfile = {{0x0000, 10, 1, 0}, {0x1000, 50, 1, 0}, {0x2300, 90, 1, 0}};
const std::vector<Entry> kProfileAt2000 = {{0x0000, 10, 1, 0}, {0x1000, 50, 1, 0}, {0x2000, 90, 1, 0}};
const std::vector<Entry> kProfileWith40 = {
    {0x0000, 10, 1, 0}, {0x0F00, 40, 1, 0}, {0x1000, 50, 1, 0}, {0x2000, 90, 1, 0}};

class MfdPlanCoo : public MfdPlanTest {};
class MfdPlanCooLowEnd : public MfdPlanTest {};
class MfdPlanDate : public MfdPlanTest {};
class MfdPlanUsedSize : public MfdPlanTest {};

TEST_F(MfdPlanCoo, EndAndStartEntriesWideningAndCommandChoice) {
    const std::vector<CooCase> cases = {
        // End entry COO 90 (the last entry, tested after the scan), start entry COO 50: 0x1300.
        {"stretch not a multiple", kProfile, 60, 80, 1, {}, "PorCOO(60, 80, 1)", 0},
        // 0x1000 in every pass down to COO 10, where the first entry stops the search.
        {"multiple in every pass", kProfileAt2000, 60, 80, 1, {}, "Total", 0},
        // At COO 50 the start entry becomes COO 40 at 0x0F00: 0x1100.
        {"widened to the entry below", kProfileWith40, 60, 80, 1, {}, "PorCOO(50, 80, 1)", 0},
        // An entry whose key equals the end bound ends the stretch; the start entry must be below.
        {"end bound met exactly", kProfile, 50, 90, 1, {}, "PorCOO(50, 90, 1)", 0},
        // COO 50 ends 10..50 at 0x1000, a multiple from the first entry: no COO below 10 helps.
        {"end bound met before the last entry", kProfile, 10, 50, 1, {}, "Total", 0},
        // Beyond the last entry: clamped to COO 89, ef = 0x4000 + 0x600, ei = 0x1000.
        {"beyond the profile", kProfile, 95, 120, 1, {0x4000}, "PorCOO(89, 999999, 1)", 1},
        // The used size is cut to a whole sector: 0x3AFF gives ef 0x4000, a multiple from 0x1000
        // and from 0, so every pass down to COO 10 asks again.
        {"used size cut to 256", kProfile, 95, 120, 1, {0x3AFF}, "PorCOO(10, 999999, 1)", 79},
        {"used size one sector more", kProfile, 95, 120, 1, {0x3B00}, "PorCOO(89, 999999, 1)", 1},
        // One entry at the request's end and start: the empty stretch is widened by one COO and
        // then asked for (an empty stretch is not one the whole download replaces).
        {"empty stretch", {{0x1000, 90, 1, 0}}, 10, 20, 1, {}, "PorCOO(9, 20, 1)", 0},
        // Keys are modulo 2^32: user 257 keeps only its low byte, 1.
        {"user above 255", kProfile, 60, 80, 257, {}, "PorCOO(60, 80, 257)", 0},
    };
    RunCooCases(cases);
}

TEST_F(MfdPlanCooLowEnd, NeverBelowTheUsersCooZeroAndNeverAnUnsendableCoo) {
    const std::vector<Entry> user0 = {{0x0000, 10, 0, 0}, {0x1000, 50, 0, 0}, {0x2000, 90, 0, 0}};
    const std::vector<CooCase> cases = {
        // ef 0x4000 from the used size, ei 0: a multiple, and COO 0 cannot go lower. Lowering
        // would leave user 1 (key 0x00FFFFFF) and send COO 16777215.
        {"user 1 from COO 0 beyond the profile", kProfile, 0, 120, 1, {0x3A00}, "PorCOO(0, 999999, 1)", 1},
        {"user 1 from COO 0 within the profile", kProfileAt2000, 0, 80, 1, {}, "Total", 0},
        // For user 0 lowering COO 0 would wrap to key 0xFFFFFFFF and search for ever.
        {"user 0 from COO 0 within the profile", user0, 0, 80, 0, {}, "Total", 0},
        {"user 0 from COO 0 beyond the profile", user0, 0, 120, 0, {0x3A00}, "PorCOO(0, 999999, 0)", 1},
        // User 256 shares user 0's keys; its COO 0 stops the search the same way.
        {"user 256 from COO 0", user0, 0, 80, 256, {}, "Total", 0},
        // The last entry is the user's COO 0: the clamp stays at COO 0 instead of one below it.
        {"last entry at COO 0", {{0x0000, 0, 0, 0}}, 5, 9, 0, {0x0A00}, "PorCOO(0, 999999, 0)", 1},
        // The profile ends with user 1; user 2's COOs all lie beyond it, from user 2's COO 0 on,
        // not from a COO of user 1.
        {"user beyond the profile's users", kProfile, 5, 10, 2, {0x4000}, "PorCOO(0, 999999, 2)", 1},
        // A start sector with a COO the command cannot carry: the whole MFD instead.
        // After user 0's start sectors, user 1's begin at its COO 0 (0x1000). Widened from COO 2
        // down to COO 0 the stretch is 0x2000 every time, and COO 0 ends the search.
        {"widened down to the user's COO 0",
         {{0x0800, 10, 0, 0}, {0x1000, 0, 1, 0}, {0x3000, 90, 1, 0}},
         2,
         80,
         1,
         {},
         "Total",
         0},
        {"COO above six digits",
         {{0x0000, 10, 1, 0}, {0x1000, 2000000, 1, 0}},
         3000000,
         3000010,
         1,
         {0x4000},
         "Total",
         1},
    };
    RunCooCases(cases);
}

TEST_F(MfdPlanCoo, EmptyProfileAsksForTheWholeMfd) {
    Load({});
    UsedSizeFake usedSize{{0x4000}};
    EXPECT_EQ(Describe(PlanCOORequest(m_profile, 60, 80, 1, usedSize.Function())), "Total");
    EXPECT_EQ(Describe(PlanDateRequest(m_profile, "010305", "050305", usedSize.Function())), "Total");
    EXPECT_EQ(usedSize.calls, 0);
}

struct DateCase {
    const char* name;
    std::vector<Entry> entries;
    const char* initialDate;
    const char* finalDate;
    std::vector<DWORD> usedSizes;
    const char* expected;
    int usedSizeCalls;
};

TEST_F(MfdPlanDate, EndAndStartEntriesWideningAndCommandChoice) {
    const DWORD mar01 = Date(1, 3, 2005, 10, 0);
    const DWORD mar10 = Date(10, 3, 2005, 9, 0);
    const std::vector<DateCase> cases = {
        // Only the last entry lies after 05/03: in the date form it does not end the stretch.
        {"last entry never ends",
         {{0x0000, 1, 1, mar01}, {0x2300, 90, 1, mar10}},
         "010305",
         "050305",
         {0x4000},
         "PorData(010305, 311299)",
         1},
        {"entry after the final day",
         {{0x0000, 1, 1, mar01}, {0x1300, 40, 1, Date(7, 3, 2005)}, {0x2300, 90, 1, mar10}},
         "010305",
         "050305",
         {},
         "PorData(010305, 050305)",
         0},
        // An entry at midnight ending the final day is not after it.
        {"entry at the end of the final day",
         {{0x0000, 1, 1, mar01}, {0x1300, 40, 1, Date(6, 3, 2005)}, {0x2300, 90, 1, mar10}},
         "010305",
         "050305",
         {0x4000},
         "PorData(010305, 311299)",
         1},
        // An entry at the midnight that begins the initial day is not before it.
        {"entry at the start of the initial day",
         {{0x0000, 1, 1, mar01},
          {0x0F00, 20, 1, Date(3, 3, 2005)},
          {0x2000, 40, 1, Date(7, 3, 2005)},
          {0x2300, 90, 1, mar10}},
         "030305",
         "050305",
         {},
         "Total",
         0},
        // Start entry 03/03 at 0x1000, end 07/03 at 0x2000: widened one day, the start entry
        // becomes 01/03 at 0x0F00.
        {"widened by a day",
         {{0x0F00, 1, 1, mar01},
          {0x1000, 20, 1, Date(3, 3, 2005, 8, 0)},
          {0x2000, 40, 1, Date(7, 3, 2005, 8, 0)},
          {0x2300, 90, 1, mar10}},
         "040305",
         "050305",
         {},
         "PorData(030305, 050305)",
         0},
        {"widened to the first entry",
         {{0x0000, 1, 1, mar01},
          {0x1000, 20, 1, Date(3, 3, 2005, 8, 0)},
          {0x2000, 40, 1, Date(7, 3, 2005, 8, 0)},
          {0x2300, 90, 1, mar10}},
         "040305",
         "050305",
         {},
         "Total",
         0},
        // After the last entry: from the midnight that begins its day.
        // Two start sectors on the last entry's day: the search starts before both, at midnight.
        {"after the last entry, two that day",
         {{0x0000, 1, 1, mar01},
          {0x1000, 80, 1, Date(10, 3, 2005, 8, 0)},
          {0x2300, 90, 1, Date(10, 3, 2005, 14, 30)}},
         "150305",
         "200305",
         {0x2A00},
         "PorData(010305, 311299)",
         9},
        {"after the last entry",
         {{0x0000, 1, 1, mar01}, {0x2300, 90, 1, Date(10, 3, 2005, 14, 30)}},
         "150305",
         "200305",
         {0x4000},
         "PorData(100305, 311299)",
         1},
        // A single entry is tested and ends the stretch; the empty stretch widens by one day.
        {"single entry", {{0x1000, 1, 1, mar01}}, "010205", "050205", {}, "PorData(310105, 050205)", 0},
        // Start sectors written with a wrong clock: 1970, 1999. The request starts at 01/01/2000.
        {"entry in 1970", {{0x0000, 1, 1, 3600}}, "010305", "050305", {0x4000}, "PorData(010100, 311299)", 1},
        {"widened into 1999",
         {{0x0000, 1, 1, Date(1, 6, 1999, 12, 0)}, {0x2300, 90, 1, mar10}},
         "010305",
         "050305",
         {0x2A00},
         "PorData(010100, 311299)",
         static_cast<int>((Date(1, 3, 2005) - Date(1, 6, 1999)) / 86400)},
        // Widened day by day back into 1999, where the start entry changes: the request starts
        // at 01/01/2000, not at a date the printer would read as 2099.
        {"widened into 1999 within the profile",
         {{0x0F00, 1, 1, Date(1, 6, 1999, 12, 0)},
          {0x1000, 20, 1, Date(15, 12, 1999, 12, 0)},
          {0x2000, 40, 1, Date(7, 3, 2005)},
          {0x2300, 90, 1, mar10}},
         "030305",
         "050305",
         {},
         "PorData(010100, 050305)",
         0},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Load(c.entries);
        if (HasFatalFailure())
            return;
        UsedSizeFake usedSize{c.usedSizes};
        MfdRequest request = PlanDateRequest(m_profile, c.initialDate, c.finalDate, usedSize.Function());
        EXPECT_EQ(Describe(request), c.expected);
        EXPECT_EQ(usedSize.calls, c.usedSizeCalls);
        m_profile.Close();
    }
}

TEST_F(MfdPlanUsedSize, AskedAgainInEveryPassBeyondTheProfile) {
    // Pass 1: ef 0x4000 - ei 0x1000 is a multiple, widen to COO 88; pass 2 sees ef 0x4100.
    Load(kProfile);
    UsedSizeFake coo{{0x3A00, 0x3B00}};
    EXPECT_EQ(Describe(PlanCOORequest(m_profile, 95, 120, 1, coo.Function())), "PorCOO(88, 999999, 1)");
    EXPECT_EQ(coo.calls, 2);

    // The same by date: 0x3000 from entry 0 in pass 1, 0x3100 in pass 2, one day earlier.
    Load({{0x0000, 1, 1, Date(1, 3, 2005, 10, 0)}, {0x2300, 90, 1, Date(10, 3, 2005)}});
    UsedSizeFake date{{0x2A00, 0x2B00}};
    EXPECT_EQ(Describe(PlanDateRequest(m_profile, "040305", "050305", date.Function())),
              "PorData(030305, 311299)");
    EXPECT_EQ(date.calls, 2);
}

}  // namespace
