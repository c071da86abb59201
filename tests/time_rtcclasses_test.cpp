// Time values: every day of the covered range both ways against the host's own UTC calendar, the
// date check, the limits of sums and differences, and the two text forms.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <type_traits>

#include "time/rtcclasses.h"

namespace {

// Takes plain ints so that a case can also hold fields that form no real date, such as day 0 or
// month 13. The weekday is left at 0, because neither the conversion to seconds nor ValidDate
// reads it.
CalendarRtc Cal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    CalendarRtc c;
    c.set(static_cast<Card8>(second), static_cast<Card8>(minute), static_cast<Card8>(hour),
          static_cast<Card8>(day), 0, static_cast<Card8>(month), static_cast<Card16>(year));
    return c;
}

// The conversion under test is the assignment operator, so the value is made first and then
// assigned.
Card32 ToSeconds(const CalendarRtc& c) {
    AbsoluteTimeRtc a;
    a = c;
    return a.GetSec();
}

TEST(TimeRtc, ValueTypesThatRecordsCanHold) {
    static_assert(sizeof(AbsoluteTimeRtc) == 4 && sizeof(RelativeTimeRtc) == 4, "4-byte counts");
    static_assert(std::is_standard_layout<AbsoluteTimeRtc>::value, "standard layout");
    static_assert(std::is_trivially_copyable<AbsoluteTimeRtc>::value, "copyable as bytes");
    static_assert(std::is_trivially_copyable<CalendarRtc>::value, "copyable as bytes");
    // A default-made time must count zero seconds, not hold whatever was in memory.
    AbsoluteTimeRtc a;
    EXPECT_EQ(a.Seconds(), 0u);
}

TEST(TimeRtc, EveryDayOfTheRangeBothWaysAgainstTheHostCalendar) {
    // A different time of day for each day, so that every field is exercised.
    Card32 previous = 0;
    int count = 0;
    // t steps over midnights. The last one is 47481 * 86400 = 4102358400, and the at most 86399
    // seconds added below still end within MAX_SECONDS.
    for (std::time_t t = 0; t <= static_cast<std::time_t>(MAX_SECONDS); t += 86400) {
        // 3607 seconds is 1 h 0 min 7 s and shares no factor with 86400, so no offset repeats
        // within the range. Day 24 gives 86568 % 86400 = 168, which is 00:02:48.
        const std::time_t at = t + (count * 3607) % 86400;
        std::tm tm{};
        ASSERT_NE(gmtime_r(&at, &tm), nullptr);
        const CalendarRtc fields =
            Cal(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // ASSERT ends the test at the first wrong day; with EXPECT, one broken rule could report
        // thousands of them.
        ASSERT_EQ(ToSeconds(fields), static_cast<Card32>(at))
            << tm.tm_year + 1900 << "-" << tm.tm_mon + 1 << "-" << tm.tm_mday;
        CalendarRtc back;
        back = AbsoluteTimeRtc(static_cast<Card32>(at));
        ASSERT_EQ(back.year, fields.year);
        ASSERT_EQ(back.month, fields.month);
        ASSERT_EQ(back.day, fields.day);
        ASSERT_EQ(back.hour, fields.hour);
        ASSERT_EQ(back.minute, fields.minute);
        ASSERT_EQ(back.second, fields.second);
        // Compared with the host's weekday and not with fields, where Cal left it at 0.
        ASSERT_EQ(back.day_of_week, tm.tm_wday) << at;
        ASSERT_TRUE(fields.ValidDate());
        // Even when the time of day drops back, neighbouring samples stay at least 86400 - 86399 =
        // 1 second apart. The first sample is let through because it equals the initial 0.
        ASSERT_TRUE(count == 0 || at > static_cast<std::time_t>(previous));
        previous = static_cast<Card32>(at);
        ++count;
    }
    EXPECT_EQ(count, 47482);  // days from 1970-01-01 to 2099-12-31
}

TEST(TimeRtc, EndsOfTheRangeAndTheLeapYearSeams) {
    struct Case {
        int year, month, day, hour, minute, second;
        Card32 seconds;
        int dayOfWeek;
    };
    // 31 December 1972 is day 730 + 365 = 1095 and must stay in the leap year. The day after it,
    // 1096, lies 366 days into its four-year group and has to roll over to 1973. Day 730, 1
    // January 1972, is the last one handled by the branch for 1970 and 1971. Weekdays count from
    // Sunday as 0.
    const Case cases[] = {
        {1970, 1, 1, 0, 0, 0, 0u, 4},
        {2099, 12, 31, 23, 59, 59, MAX_SECONDS, 4},
        {1972, 12, 31, 0, 0, 0, 1095u * 86400, 0},
        {1973, 1, 1, 0, 0, 0, 1096u * 86400, 1},
        {1972, 1, 1, 0, 0, 0, 730u * 86400, 6},
        {2000, 2, 29, 12, 0, 0, 951825600u, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year);
        EXPECT_EQ(ToSeconds(Cal(c.year, c.month, c.day, c.hour, c.minute, c.second)), c.seconds);
        CalendarRtc back;
        back = AbsoluteTimeRtc(c.seconds);
        EXPECT_EQ(back.year, c.year);
        EXPECT_EQ(back.month, c.month);
        EXPECT_EQ(back.day, c.day);
        EXPECT_EQ(back.second, c.second);
        EXPECT_EQ(back.day_of_week, c.dayOfWeek);
    }
    EXPECT_EQ(MAX_SECONDS, 4102444799u);
}

TEST(TimeRtc, ValidDate) {
    struct Case {
        CalendarRtc cal;
        bool valid;
    };
    // Apart from the month and year limits, a date fails when it comes back changed: 29 February
    // 2001 returns as 1 March, and day 0 of January as 31 December 2000. The time can carry too:
    // 12:75 is 13:15 on the same day and passes, while 23:75 is 00:15 on the next day and fails.
    const Case cases[] = {
        {Cal(1972, 2, 29), true},
        {Cal(2000, 2, 29), true},
        {Cal(2001, 2, 29), false},
        {Cal(2001, 4, 31), false},
        {Cal(2001, 4, 30), true},
        {Cal(2001, 1, 0), false},
        {Cal(2001, 0, 10), false},
        {Cal(2001, 13, 1), false},
        {Cal(1969, 12, 31), false},
        {Cal(2100, 1, 1), false},
        {Cal(2100, 2, 29), false},  // the simple leap rule would accept it
        {Cal(2099, 12, 31, 23, 59, 59), true},
        {Cal(2004, 1, 5, 12, 75, 0), true},
        {Cal(2004, 1, 5, 23, 75, 0), false},
        {Cal(2004, 1, 31, 23, 75, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.cal.day) << "/" << int(c.cal.month) << "/" << c.cal.year
                                        << " " << int(c.cal.hour) << ":" << int(c.cal.minute));
        EXPECT_EQ(c.cal.ValidDate(), c.valid);
    }
}

TEST(TimeRtc, SumsStopAtTheLargestValueAndDifferencesAtZero) {
    const AbsoluteTimeRtc last(MAX_SECONDS);
    const AbsoluteTimeRtc early(100);
    const RelativeTimeRtc one(1);
    // Large enough to wrap: 100 + 0xFFFFFFF0 is 4294967380, which 32 bits would hold as 84. The
    // limit must therefore be applied before the sum is narrowed.
    const RelativeTimeRtc huge(0xFFFFFFF0u);

    EXPECT_EQ((last + one).GetSec(), MAX_SECONDS);
    EXPECT_EQ((early + huge).GetSec(), MAX_SECONDS);
    EXPECT_EQ((AbsoluteTimeRtc(MAX_SECONDS - 1) + one).GetSec(), MAX_SECONDS);
    EXPECT_EQ((huge + huge).Seconds(), MAX_SECONDS);
    EXPECT_EQ((RelativeTimeRtc(5) + RelativeTimeRtc(7)).Seconds(), 12u);

    // One past zero, exactly zero, then an ordinary difference. Plain unsigned arithmetic would
    // turn 100 - 101 into 4294967295.
    EXPECT_EQ((early - RelativeTimeRtc(101)).GetSec(), 0u);
    EXPECT_EQ((early - RelativeTimeRtc(100)).GetSec(), 0u);
    EXPECT_EQ((early - RelativeTimeRtc(30)).GetSec(), 70u);
    EXPECT_EQ((early - last).Seconds(), 0u);
    EXPECT_EQ((last - early).Seconds(), MAX_SECONDS - 100);
    EXPECT_EQ((RelativeTimeRtc(3) - RelativeTimeRtc(5)).Seconds(), 0u);
    EXPECT_EQ((RelativeTimeRtc(5) - RelativeTimeRtc(3)).Seconds(), 2u);

    EXPECT_TRUE(early < last && early <= last && last > early && last >= early && early != last);
    EXPECT_TRUE(RelativeTimeRtc(0xF0000000u) > RelativeTimeRtc(0x7FFFFFFFu));  // unsigned compare

    AbsoluteTimeRtc assigned;
    assigned = 0x1FFFFFFFFul;  // more than 32 bits: held at the largest count, not wrapped
    EXPECT_EQ(assigned.GetSec(), 0xFFFFFFFFu);
}

TEST(TimeRtc, Texts) {
    char text[20];
    // The filler keeps leftover zero bytes from hiding a missing terminator. The longest text is
    // 19 characters, so with its terminator it fills the buffer exactly.
    std::memset(text, 'x', sizeof text);
    CalendarRtc cal;
    cal = AbsoluteTimeRtc(ToSeconds(Cal(2004, 1, 5, 7, 8, 9)));
    EXPECT_STREQ(cal.DateTime(text), "05/01/2004 07:08:09");
    // Reuses the buffer that still holds the longer text, so Date must end its own string after
    // ten characters.
    EXPECT_STREQ(cal.Date(text), "05/01/2004");
    EXPECT_STREQ(cal.Time(text), "07:08:09");
    EXPECT_STREQ(Cal(2099, 12, 31, 23, 59, 59).DateTime(text), "31/12/2099 23:59:59");

    char ddmmyy[7];
    EXPECT_STREQ(AbsoluteTimeToAscii(AbsoluteTimeRtc(ToSeconds(Cal(2004, 1, 5, 7, 8, 9))), ddmmyy), "050104");
    EXPECT_STREQ(AbsoluteTimeToAscii(AbsoluteTimeRtc(MAX_SECONDS), ddmmyy), "311299");
    // Years outside 2000..2099 still give six digits (the year within its century).
    EXPECT_STREQ(AbsoluteTimeToAscii(AbsoluteTimeRtc(0), ddmmyy), "010170");
}

}  // namespace
