// The request planner against real profiles: each case writes "tavrin.bin" with Create and
// Append in a fresh working directory, opens it for its printer and plans one request.
//
//   MfdPlanCoo        the COO searches: end and start entries, widening, the used size, exits
//   MfdPlanCooLowEnd  requests at or below a user's COO 0, COOs the command cannot carry
//   MfdPlanDate       the date searches: strict end, the last entry, widening by days, pre-2000
//   MfdPlanProperty   over fixed and seeded random profiles, each plan checked against the stretch
//                     the printer would select for it from the same start sectors: none but the
//                     whole MFD is a non-empty multiple of 4096, it covers the request, it is
//                     widened no further than needed, and the whole MFD only when widening
//                     cannot help
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "platform/pc/machine.h"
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

// Runs one planning on a thread of its own and gives its plan, or ends the test program with a
// failure when it has not ended within 20 s: a planner that searches for ever fails here, on
// its own bound, not by the test runner's time-out. A planning takes microseconds.
template <typename Plan>
MfdRequest Bounded(Plan plan) {
    std::future<MfdRequest> planned = std::async(std::launch::async, plan);
    if (planned.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the planner did not end within 20 s";
        std::fprintf(stderr, "the planner did not end within 20 s: it searches for ever\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return planned.get();
}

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
            const MfdRequest request = Bounded([&] {
                return PlanCOORequest(m_profile, c.firstCOO, c.lastCOO, c.user, usedSize.Function());
            });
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

// Start sectors of user 1 with COO 10, 50 and 90, written on 01, 03 and 05/03/2005 at 10:00; the
// variants move or add one.
const DWORD kMar01 = Date(1, 3, 2005, 10, 0);
const DWORD kMar03 = Date(3, 3, 2005, 10, 0);
const DWORD kMar05 = Date(5, 3, 2005, 10, 0);
const std::vector<Entry> kProfile = {
    {0x0000, 10, 1, kMar01}, {0x1000, 50, 1, kMar03}, {0x2300, 90, 1, kMar05}};
const std::vector<Entry> kProfileAt2000 = {{0x0000, 10, 1, 0}, {0x1000, 50, 1, 0}, {0x2000, 90, 1, 0}};
const std::vector<Entry> kProfileWith40 = {
    {0x0000, 10, 1, 0}, {0x0F00, 40, 1, 0}, {0x1000, 50, 1, 0}, {0x2000, 90, 1, 0}};

class MfdPlanCoo : public MfdPlanTest {};
class MfdPlanCooLowEnd : public MfdPlanTest {};
class MfdPlanDate : public MfdPlanTest {};
class MfdPlanProperty : public MfdPlanTest {};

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
        // Beyond the last entry: clamped to COO 89, start entry COO 50 of 03/03. Past the profile
        // the request goes by date from that day to the end: the printer starts at the sector
        // of 01/03 (0x0000), and ends at 0x4000 + 0x600.
        {"beyond the profile", kProfile, 95, 120, 1, {0x4000}, "PorData(030305, 311299)", 1},
        // The used size is cut to a whole sector: 0x3AFF gives ef 0x4000, a multiple from 0x0000,
        // and no earlier day helps. It is asked once.
        {"used size cut to 256", kProfile, 95, 120, 1, {0x3AFF}, "Total", 1},
        {"used size one sector more", kProfile, 95, 120, 1, {0x3B00}, "PorData(030305, 311299)", 1},
        // Past the profile by date from 03/03: 0x4000 bytes from 01/03, and no earlier day helps.
        {"end beyond the profile's last COO", kProfile, 60, 120, 1, {0x3A00}, "Total", 1},
        // Widened from COO 11 to 10, the start entry becomes the first one at 0x0000: the stretch
        // to COO 50 at 0x1000 is 4096 bytes, so the whole MFD, not COO 10 to 40.
        {"widened onto a start sector of the same COO",
         {{0x0000, 10, 1, 0}, {0x1000, 10, 1, 0}, {0x1000, 50, 1, 0}},
         11,
         40,
         1,
         {},
         "Total",
         0},
        // End COO 999990 at 0x3000, start COO 500000 at 0x2000, then COO 20 at 0x1000: whole
        // packages. Widening goes straight from COO 900000 to 500000 and to 20, where the start
        // becomes COO 10 at 0x0F00, not down one COO per pass.
        {"widened over a wide gap",
         {{0x0000, 5, 1, 0},
          {0x0F00, 10, 1, 0},
          {0x1000, 20, 1, 0},
          {0x2000, 500000, 1, 0},
          {0x3000, 999990, 1, 0}},
         900000,
         900010,
         1,
         {},
         "PorCOO(20, 900010, 1)",
         0},
        // One entry at the request's end and start: the empty stretch is widened by one COO and
        // then asked for (an empty stretch is not one the whole download replaces).
        {"empty stretch", {{0x1000, 90, 1, 0}}, 10, 20, 1, {}, "PorCOO(9, 20, 1)", 0},
        // A start sector keeps only the low byte of its user: user 257's sectors cannot be told
        // from user 1's, so no profile can place its COOs.
        // User 255 is the last whose low byte is its own; 256 shares user 0's.
        {"user 255",
         {{0x0000, 10, 255, 0}, {0x1000, 50, 255, 0}, {0x2300, 90, 255, 0}},
         60,
         80,
         255,
         {},
         "PorCOO(60, 80, 255)",
         0},
        {"user 256", kProfile, 60, 80, 256, {}, "Total", 0},
        {"user above 255", kProfile, 60, 80, 257, {}, "Total", 0},
        // The largest COO the command carries, as both ends: end entry COO 999999 at 0x2300,
        // start entry COO 999990 at 0x1000.
        {"COO 999999 to 999999",
         {{0x0000, 10, 1, 0}, {0x1000, 999990, 1, 0}, {0x2300, 999999, 1, 0}},
         999999,
         999999,
         1,
         {},
         "PorCOO(999999, 999999, 1)",
         0},
        {"user 999", kProfile, 60, 80, 999, {}, "Total", 0},
    };
    RunCooCases(cases);
}

TEST_F(MfdPlanCooLowEnd, NeverBelowTheUsersCooZeroAndNeverAnUnsendableCoo) {
    const std::vector<Entry> user0 = {{0x0000, 10, 0, 0}, {0x1000, 50, 0, 0}, {0x2000, 90, 0, 0}};
    const std::vector<CooCase> cases = {
        // The stretch from 0 is a multiple, and COO 0 cannot go lower: lowering would leave user 1
        // (key 0x00FFFFFF) and send COO 16777215.
        {"user 1 from COO 0 within the profile", kProfileAt2000, 0, 80, 1, {}, "Total", 0},
        // For user 0 lowering COO 0 would wrap to key 0xFFFFFFFF and search for ever.
        {"user 0 from COO 0 within the profile", user0, 0, 80, 0, {}, "Total", 0},
        // The last entry is the user's COO 0: the clamp stays at COO 0 instead of one below it, and
        // past the profile the request goes by date from that entry's day.
        {"last entry at COO 0", {{0x0000, 0, 0, kMar01}}, 5, 9, 0, {0x0B00}, "PorData(010305, 311299)", 1},
        // Past the profile, a start entry dated before 2000 cannot be reached by date.
        {"start entry before 2000", {{0x0000, 0, 0, 3600}}, 5, 9, 0, {0x0B00}, "Total", 0},
        // The profile ends with user 1; user 2 began after it. The printer would start a COO
        // request at user 1's last start sector, which the profile may not know: by date from the
        // day of the last entry to the end, 0x3600 bytes from the sector of 03/03.
        {"user beyond the profile's users", kProfile, 5, 10, 2, {0x4000}, "PorData(050305, 311299)", 1},
        {"user beyond the profile's users, by date in vain",
         {{0x0000, 10, 1, Date(1, 3, 2005, 10, 0)}, {0x1000, 50, 1, Date(3, 3, 2005, 10, 0)}},
         5,
         10,
         2,
         {0x2A00},
         "Total",
         1},
        // A start sector with a COO the command cannot carry: the whole MFD instead.
        // After user 0's start sectors, user 1's begin at its COO 0 (0x1000). Widened from COO 2
        // the stretch is 0x2000 down to COO 1; at COO 0 the start is user 0's sector at 0x0800,
        // 0x2800 bytes, and COO 0 ends the search with that prediction.
        {"widened down to the user's COO 0",
         {{0x0800, 10, 0, 0}, {0x1000, 0, 1, 0}, {0x3000, 90, 1, 0}},
         2,
         80,
         1,
         {},
         "PorCOO(0, 80, 1)",
         0},
        {"widened down to the user's COO 0 in vain",
         {{0x0000, 10, 0, 0}, {0x1000, 0, 1, 0}, {0x3000, 90, 1, 0}},
         2,
         80,
         1,
         {},
         "Total",
         0},
        {"COO above six digits",
         {{0x0000, 10, 1, 0}, {0x1000, 2000000, 1, 0}, {0x2300, 4000000, 1, 0}},
         3000000,
         3000010,
         1,
         {},
         "Total",
         0},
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
        {"after the last entry",
         {{0x0000, 1, 1, mar01}, {0x2300, 90, 1, Date(10, 3, 2005, 14, 30)}},
         "150305",
         "200305",
         {0x4000},
         "PorData(100305, 311299)",
         1},
        // To the end of the MFD ("311299"): an entry dated after 2099 (a damaged one, not the
        // last, which is never tested) ends nothing. From 01/03 at 0x0000 to the used size 0x4000
        // + 0x600; ended at the damaged entry's 0x2000 the stretch would be whole packages and the
        // plan the whole MFD.
        {"to the end past an entry dated after 2099",
         {{0x0000, 1, 1, mar01}, {0x2000, 40, 1, Date(2, 1, 2100)}, {0x3000, 90, 1, mar10}},
         "050305",
         "311299",
         {0x4000},
         "PorData(050305, 311299)",
         1},
        // A single entry is tested and ends the stretch; the empty stretch widens by one day.
        {"single entry", {{0x1000, 1, 1, mar01}}, "010205", "050205", {}, "PorData(310105, 050205)", 0},
        // Start sectors written with a wrong clock: 1970, 1999. The request starts at 01/01/2000.
        {"entry in 1970", {{0x0000, 1, 1, 3600}}, "010305", "050305", {0x4000}, "PorData(010100, 311299)", 1},
        // Widened back towards 1999, where the start entry would change: the command cannot go
        // before 01/01/2000, where the printer starts at the 15/12/1999 sector (0x1000 bytes), so
        // the whole MFD. The date is never one the printer would read as 2099.
        {"widened into 1999 within the profile",
         {{0x0F00, 1, 1, Date(1, 6, 1999, 12, 0)},
          {0x1000, 20, 1, Date(15, 12, 1999, 12, 0)},
          {0x2000, 40, 1, Date(7, 3, 2005)},
          {0x2300, 90, 1, mar10}},
         "030305",
         "050305",
         {},
         "Total",
         0},
        {"widened into January 2000",
         {{0x0F00, 1, 1, Date(1, 6, 1999, 12, 0)},
          {0x1000, 20, 1, Date(15, 12, 1999, 12, 0)},
          {0x1F00, 30, 1, Date(2, 1, 2000, 12, 0)},
          {0x2F00, 40, 1, Date(7, 3, 2005)},
          {0x3000, 90, 1, mar10}},
         "030305",
         "050305",
         {},
         "PorData(020100, 050305)",
         0},
        // A day past the end of its month: 30/02 counts as 02/03, after the final day 01/03; the
        // request starts on the final day (start entry 01/03 at 0x0000, end 07/03 at 0x1300).
        {"initial day past its month's end",
         {{0x0000, 1, 1, mar01}, {0x1300, 40, 1, Date(7, 3, 2005)}, {0x2300, 90, 1, mar10}},
         "300205",
         "010305",
         {},
         "PorData(010305, 010305)",
         0},
        // Start sectors on 01/01/1970 and then only on 31/12/2099: from that day down to
        // 01/01/2000 nothing changes the prediction (0x3000 bytes from the first entry). One
        // question for the size, not one per day, and the whole MFD.
        {"widened over decades in vain",
         {{0x0000, 1, 1, 3600},
          {0x0F00, 2, 1, Date(31, 12, 2099, 8, 0)},
          {0x1F00, 3, 1, Date(31, 12, 2099, 9, 0)}},
         "311299",
         "311299",
         {0x2A00},
         "Total",
         1},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Load(c.entries);
        if (HasFatalFailure())
            return;
        UsedSizeFake usedSize{c.usedSizes};
        const MfdRequest request = Bounded(
            [&] { return PlanDateRequest(m_profile, c.initialDate, c.finalDate, usedSize.Function()); });
        EXPECT_EQ(Describe(request), c.expected);
        EXPECT_EQ(usedSize.calls, c.usedSizeCalls);
        m_profile.Close();
    }
}

// ---- Properties ---------------------------------------------------------------------------
//
// The printer selects a stretch from its own start sectors (here: the profile's entries, which
// the printer would hold in the same places): it begins at the last start sector whose key (or
// time) is below the request's first key (or the midnight that begins its initial day), or at the
// first start sector; it ends at the first start sector whose key reaches the last key (whose time
// is after the midnight that ends the final day), or, when there is none or the final date is
// "311299", at the used size plus six closing sectors.

struct Plan {
    bool whole = false;
    DWORD low = 0, high = 0;  // COO form: keys; date form: seconds
    bool toEnd = false;       // date form: final date "311299"
};

DWORD Key(unsigned user, unsigned long coo) {
    return (DWORD(user) << 24) + DWORD(coo);
}

DWORD DayOf(const char* text) {
    auto two = [&](int at) { return 10 * (text[at] - '0') + (text[at + 1] - '0'); };
    return Date(two(0), two(2), 2000 + two(4));
}

DWORD CooStart(const std::vector<Entry>& entries, DWORD low) {
    DWORD start = entries.front().address;
    for (const Entry& e : entries)
        if (Key(e.user, e.coo) < low)
            start = e.address;
    return start;
}

DWORD DateStart(const std::vector<Entry>& entries, DWORD from) {
    DWORD start = entries.front().address;
    for (const Entry& e : entries)
        if (e.data < from)
            start = e.address;
    return start;
}

// The stretch's length in bytes, 0 when it is empty.
DWORD CooStretch(const std::vector<Entry>& entries, DWORD used, DWORD low, DWORD high) {
    const DWORD start = CooStart(entries, low);
    DWORD end = used + 1536;
    for (const Entry& e : entries)
        if (Key(e.user, e.coo) >= high) {
            end = e.address;
            break;
        }
    return end > start ? end - start : 0;
}

DWORD DateStretch(const std::vector<Entry>& entries, DWORD used, DWORD from, DWORD lastDay, bool toEnd) {
    const DWORD start = DateStart(entries, from);
    DWORD end = used + 1536;
    if (!toEnd)
        for (const Entry& e : entries)
            if (e.data > lastDay + 86400) {
                end = e.address;
                break;
            }
    return end > start ? end - start : 0;
}

bool Doomed(DWORD length) {
    return length != 0 && length % 4096 == 0;
}

// Entries in MFD order with keys (and times) that never go down, addresses a whole number of
// sectors apart, often whole packages apart so that doomed stretches are common; a used size
// past the last one.
struct RandomProfile {
    std::vector<Entry> entries;
    DWORD used = 0;
};

RandomProfile MakeRandomProfile(std::mt19937& rng, unsigned user, DWORD firstTime) {
    RandomProfile p;
    const int n = 1 + int(rng() % 10);
    DWORD address = (rng() % 4) * 0x100;
    DWORD coo = rng() % 20;
    DWORD time = firstTime;
    for (int i = 0; i < n; ++i) {
        p.entries.push_back({address, coo, BYTE(user), time});
        const unsigned step = rng() % 8;
        address += step < 4 ? 0x1000 * (1 + step % 2) : step == 4 ? 0 : 0x100 * (1 + rng() % 24);
        coo += rng() % 15;
        time += DWORD(rng() % (3 * 86400));
    }
    p.used = p.entries.back().address + 0x100 * (1 + rng() % 32);
    return p;
}

TEST_F(MfdPlanProperty, CooPlansAreSoundCoverTheRequestAndWidenOnlyAsNeeded) {
    struct Shape {
        const char* name;
        std::vector<Entry> entries;
        DWORD used;
        unsigned long first, last;
        unsigned user;
    };
    // The shapes where widening runs out: at the first entry, at COO 0, and a lowered start that
    // lands on a second sector of the same COO; a user beyond the profile.
    std::vector<Shape> shapes = {
        {"exhausted at the first entry, beyond the profile", kProfile, 0x3A00, 95, 120, 1},
        {"user 1 from COO 0 beyond the profile", kProfile, 0x3A00, 0, 120, 1},
        {"user 0 from COO 0 beyond the profile",
         {{0x0000, 10, 0, kMar01}, {0x1000, 50, 0, kMar03}, {0x2000, 90, 0, kMar05}},
         0x3A00,
         0,
         120,
         0},
        {"last entry at COO 0", {{0x0000, 0, 0, kMar01}}, 0x0A00, 5, 9, 0},
        {"a user beyond the profile", kProfile, 0x3A00, 1, 10, 2},
        {"lowered onto a second start sector of the same COO",
         {{0x0000, 10, 1, 0}, {0x1000, 10, 1, 0}, {0x1000, 50, 1, 0}},
         0x3000,
         11,
         40,
         1},
    };
    std::mt19937 rng(1010);
    for (int i = 0; i < 400; ++i) {
        const unsigned user = rng() % 3;
        RandomProfile p = MakeRandomProfile(rng, user, Date(1, 3, 2005) + DWORD(rng() % 86400));
        const unsigned long top = p.entries.back().coo + 20;
        const unsigned long first = rng() % (top + 1);
        shapes.push_back({"random", p.entries, p.used, first, first + rng() % 30, user});
    }

    const DWORD kDay = 86400;
    int widened = 0, whole = 0, byDate = 0;
    for (size_t n = 0; n < shapes.size(); ++n) {
        const Shape& c = shapes[n];
        SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(n) + ": COO " + std::to_string(c.first) +
                     ".." + std::to_string(c.last) + " of user " + std::to_string(c.user));
        Load(c.entries);
        if (HasFatalFailure())
            return;
        UsedSizeFake usedSize{{c.used}};
        const MfdRequest r =
            Bounded([&] { return PlanCOORequest(m_profile, c.first, c.last, c.user, usedSize.Function()); });
        m_profile.Close();
        EXPECT_LE(usedSize.calls, 1);
        const DWORD userStart = Key(c.user, 0);
        // The lower bound as the search begins: the request's first COO, or, when the profile
        // ends before it, one below the last entry's key, never below the user's COO 0.
        DWORD top = Key(c.user, c.first);
        const DWORD lastKey = Key(c.entries.back().user, c.entries.back().coo);
        if (lastKey < top)
            top = lastKey > userStart ? lastKey - 1 : userStart;
        bool pastProfile = true;
        for (const Entry& e : c.entries)
            pastProfile &= Key(e.user, e.coo) < Key(c.user, c.last);
        if (pastProfile) {
            // By date to the end of the MFD, from the day of the start entry (the last entry but
            // the first below `top`, or the first), or the whole MFD when no day helps.
            size_t start = 0;
            for (size_t k = c.entries.size() - 1; k >= 1 && start == 0; --k)
                if (Key(c.entries[k].user, c.entries[k].coo) < top)
                    start = k;
            const DWORD startDay = c.entries[start].data - c.entries[start].data % kDay;
            const DWORD firstDay = c.entries[0].data - c.entries[0].data % kDay;
            if (r.kind == MfdRequest::Whole) {
                ++whole;
                for (DWORD from = firstDay; from <= startDay; from += kDay)
                    ASSERT_EQ(DateStretch(c.entries, c.used, from, 0, true) % 4096, 0u)
                        << "day " << (startDay - from) / kDay << " before the start entry's was not tried";
                EXPECT_NE(DateStretch(c.entries, c.used, firstDay, 0, true), 0u);
                continue;
            }
            ASSERT_EQ(r.kind, MfdRequest::ByDate) << Describe(r);
            ++byDate;
            EXPECT_STREQ(r.finalDate, "311299");
            const DWORD from = DayOf(r.initialDate);
            EXPECT_LE(from, startDay) << Describe(r);
            EXPECT_LE(DateStart(c.entries, from), CooStart(c.entries, Key(c.user, c.first)))
                << Describe(r) << " starts after the first COO asked for";
            const DWORD length = DateStretch(c.entries, c.used, from, 0, true);
            EXPECT_FALSE(Doomed(length)) << Describe(r) << " selects " << length << " bytes";
            continue;
        }
        if (r.kind == MfdRequest::Whole) {
            ++whole;
            // Widening could not help: every lower bound from the user's COO 0 to where the search
            // began gives a stretch of whole packages, and COO 0's is not empty.
            for (DWORD low = userStart; low <= top; ++low)
                ASSERT_EQ(CooStretch(c.entries, c.used, low, Key(c.user, c.last)) % 4096, 0u)
                    << "COO " << (low - userStart) << " was not tried";
            EXPECT_NE(CooStretch(c.entries, c.used, userStart, Key(c.user, c.last)), 0u);
            continue;
        }
        ASSERT_EQ(r.kind, MfdRequest::ByCOO);
        EXPECT_EQ(r.user, c.user);
        EXPECT_LE(r.firstCOO, c.first);
        EXPECT_EQ(r.lastCOO, c.last);
        const DWORD high = Key(c.user, r.lastCOO);
        const DWORD length = CooStretch(c.entries, c.used, Key(c.user, r.firstCOO), high);
        EXPECT_FALSE(Doomed(length)) << Describe(r) << " selects " << length << " bytes";
        // No wider than needed: every first COO above the planned one, up to where the search
        // began, would have needed widening.
        widened += Key(c.user, r.firstCOO) < top;
        for (DWORD low = Key(c.user, r.firstCOO) + 1; low <= top; ++low)
            ASSERT_EQ(CooStretch(c.entries, c.used, low, high) % 4096, 0u)
                << Describe(r) << " is wider than COO " << (low - userStart) << " needs";
    }
    // The random profiles reach each kind of plan.
    std::printf("COO plans: %d widened, %d whole MFD, %d by date to the end of the MFD of %zu\n", widened,
                whole, byDate, shapes.size());
    EXPECT_GT(widened, 20);
    EXPECT_GT(whole, 20);
    EXPECT_GT(byDate, 20);
}

TEST_F(MfdPlanProperty, DatePlansAreSoundCoverTheRequestAndWidenOnlyAsNeeded) {
    const DWORD kDay = 86400;
    const DWORD firstDay2000 = Date(1, 1, 2000);
    struct Shape {
        const char* name;
        std::vector<Entry> entries;
        DWORD used;
        std::string initial, final;
    };
    std::vector<Shape> shapes = {
        // Two start sectors on the last entry's day: the search starts before both, at midnight,
        // and runs out at the first entry.
        {"exhausted after the last entry",
         {{0x0000, 1, 1, Date(1, 3, 2005, 10, 0)},
          {0x1000, 80, 1, Date(10, 3, 2005, 8, 0)},
          {0x2300, 90, 1, Date(10, 3, 2005, 14, 30)}},
         0x2A00,
         "150305",
         "200305"},
        {"widened into 1999",
         {{0x0000, 1, 1, Date(1, 6, 1999, 12, 0)}, {0x2300, 90, 1, Date(10, 3, 2005)}},
         0x2A00,
         "010305",
         "050305"},
    };
    // Profiles that begin around the turn of 2000, so that widening meets the earliest date the
    // command can carry; requests around the profile's days.
    std::mt19937 rng(2020);
    for (int i = 0; i < 400; ++i) {
        RandomProfile p = MakeRandomProfile(rng, 1, Date(10, 12, 1999) + DWORD(rng() % (40 * kDay)));
        const DWORD from = std::max(firstDay2000, p.entries.front().data - p.entries.front().data % kDay);
        const DWORD span = (p.entries.back().data - from) / kDay + 4;
        const DWORD initial = from + (rng() % span) * kDay;
        const DWORD final = initial + (rng() % 3) * kDay;
        char ini[20], fin[20];
        AbsoluteTimeToAscii(AbsoluteTimeRtc(initial), ini);
        AbsoluteTimeToAscii(AbsoluteTimeRtc(final), fin);
        shapes.push_back({"random", p.entries, p.used, std::string(ini, 6), std::string(fin, 6)});
    }

    int widened = 0, whole = 0, toEnd = 0;
    for (size_t n = 0; n < shapes.size(); ++n) {
        const Shape& c = shapes[n];
        SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(n) + ": " + c.initial + ".." + c.final);
        Load(c.entries);
        if (HasFatalFailure())
            return;
        UsedSizeFake usedSize{{c.used}};
        const MfdRequest r = Bounded([&] {
            return PlanDateRequest(m_profile, c.initial.c_str(), c.final.c_str(), usedSize.Function());
        });
        m_profile.Close();
        EXPECT_LE(usedSize.calls, 1);
        const DWORD lastDay = DayOf(c.final.c_str());
        // The lower bound as the search begins: the initial day, or the day of the last entry when
        // that is earlier, never before 01/01/2000.
        DWORD top = DayOf(c.initial.c_str());
        const DWORD lastData = c.entries.back().data;
        if (lastData < top)
            top = lastData - lastData % kDay;
        top = std::max(top, firstDay2000);
        if (r.kind == MfdRequest::Whole) {
            ++whole;
            // Widening could not help, down to 01/01/2000. The planner runs to the end of the MFD
            // when no start sector but the last lies after the final day.
            bool toEndOfMfd = true;
            for (size_t k = 0; k + 1 < c.entries.size(); ++k)
                toEndOfMfd &= !(c.entries[k].data > lastDay + kDay);
            toEndOfMfd &= c.entries.size() > 1 || !(c.entries[0].data > lastDay + kDay);
            for (DWORD from = firstDay2000; from <= top; from += kDay)
                ASSERT_EQ(DateStretch(c.entries, c.used, from, lastDay, toEndOfMfd) % 4096, 0u)
                    << "day " << (from - firstDay2000) / kDay << " of 2000 was not tried";
            EXPECT_NE(DateStretch(c.entries, c.used, firstDay2000, lastDay, toEndOfMfd), 0u);
            continue;
        }
        ASSERT_EQ(r.kind, MfdRequest::ByDate) << Describe(r);
        ASSERT_EQ(Describe(r).find("bad"), std::string::npos) << Describe(r);
        const DWORD from = DayOf(r.initialDate);
        const bool runsToEnd = std::strcmp(r.finalDate, "311299") == 0;
        EXPECT_LE(from, DayOf(c.initial.c_str()));
        EXPECT_TRUE(runsToEnd || std::string(r.finalDate) == c.final) << r.finalDate;
        toEnd += runsToEnd;
        const DWORD length = DateStretch(c.entries, c.used, from, lastDay, runsToEnd);
        EXPECT_FALSE(Doomed(length)) << Describe(r) << " selects " << length << " bytes";
        widened += from < top;
        for (DWORD later = from + kDay; later <= top; later += kDay)
            ASSERT_EQ(DateStretch(c.entries, c.used, later, lastDay, runsToEnd) % 4096, 0u)
                << Describe(r) << " is wider than " << (later - from) / kDay << " days later needs";
    }
    std::printf("date plans: %d widened, %d whole MFD, %d to the end of the MFD of %zu\n", widened, whole,
                toEnd, shapes.size());
    EXPECT_GT(widened, 10);
    EXPECT_GT(whole, 10);
    EXPECT_GT(toEnd, 10);
}
}  // namespace
