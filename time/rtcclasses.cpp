/*
 * Converts between seconds since 1970-01-01 and calendar fields, adds and subtracts such counts
 * within limits, and writes dates and times as text. The two conversions are assignment operators
 * that undo each other; both count in four-year groups from 1972, each starting with its leap
 * year, and share one table of cumulative month days. ValidDate sends a date through both and
 * compares the result, so a change to one must be matched in the other. The plain four-year rule
 * is enough because 2000 is a leap year and the range ends in 2099.
 */
#include "time/rtcclasses.h"

namespace {

constexpr Card16 kDaysTo1972 = 730;  // 1970 and 1971

// Added in 64 bits, since a wrapped 32-bit sum would look small and slip under the limit.
Card32 SaturatingSum(Card32 a, Card32 b) {
    const unsigned long long sum = static_cast<unsigned long long>(a) + b;
    return sum > MAX_SECONDS ? MAX_SECONDS : static_cast<Card32>(sum);
}

// The subtraction runs only when a is greater than b, so it cannot wrap.
Card32 FlooredDifference(Card32 a, Card32 b) {
    return b >= a ? matlong[0] : a - b;
}

// Writes no terminator and returns the next free position, so calls can be chained. The outer % 10
// keeps the tens to one digit even for values of 100 or more.
char* PutTwoDigits(char* at, unsigned int value) {
    at[0] = static_cast<char>('0' + (value / 10) % 10);
    at[1] = static_cast<char>('0' + value % 10);
    return at + 2;
}

}  // namespace

RelativeTimeRtc RelativeTimeRtc::operator+(const RelativeTimeRtc t) const {
    return RelativeTimeRtc(SaturatingSum(s, t.s));
}

RelativeTimeRtc RelativeTimeRtc::operator-(const RelativeTimeRtc t) const {
    return RelativeTimeRtc(FlooredDifference(s, t.s));
}

AbsoluteTimeRtc AbsoluteTimeRtc::operator+(const RelativeTimeRtc t) const {
    return AbsoluteTimeRtc(SaturatingSum(s, t.s));
}

AbsoluteTimeRtc AbsoluteTimeRtc::operator-(const RelativeTimeRtc t) const {
    return AbsoluteTimeRtc(FlooredDifference(s, t.s));
}

RelativeTimeRtc AbsoluteTimeRtc::operator-(const AbsoluteTimeRtc t) const {
    return RelativeTimeRtc(FlooredDifference(s, t.s));
}

AbsoluteTimeRtc& AbsoluteTimeRtc::operator=(const CalendarRtc& cal) {
    // Days before 1 January of the year, counted in four-year groups from the leap year 1972.
    // Years before 1970 give a wrapped count here; ValidDate rejects them.
    int days;
    const int year = cal.year;
    if (year < 1972) {
        days = (year - 1970) * DAYS_IN_YEAR;
    } else {
        // For 2003, groups is 7 and r is 3: 730 + 7 * 1461 + 366 + 2 * 365 = 12053 days before its
        // 1 January.
        const int groups = (year - 1972) / 4;
        const int r = (year - 1972) - 4 * groups;
        days = kDaysTo1972 + DAYS_IN_4_YEARS * groups;
        if (r > 0) {
            days += DAYS_IN_LEAP_YEAR;
        }
        if (r > 1) {
            days += (r - 1) * DAYS_IN_YEAR;
        }
    }
    const int row = (year % 4 == 0) ? 0 : 1;
    // A month out of range still has to index inside the row, because this operator can be called
    // without ValidDate.
    const int monthIndex = cal.month < 1 ? 0 : (cal.month > 13 ? 12 : cal.month - 1);
    days += cum_days_in_month[row][monthIndex] + cal.day - 1;

    // The last covered day is 47481, which fits 16 bits, and its last second still fits 32.
    const Card32 dayCount = static_cast<Card16>(days);
    s = ((dayCount * 24u + cal.hour) * 60u + cal.minute) * 60u + cal.second;
    return *this;
}

CalendarRtc& CalendarRtc::operator=(const AbsoluteTimeRtc abs_t) {
    Card32 u = abs_t.s;
    second = static_cast<Card8>(u % 60);
    u /= 60;
    minute = static_cast<Card8>(u % 60);
    u /= 60;
    hour = static_cast<Card8>(u % 24);
    const Card32 days = u / 24;
    day_of_week = static_cast<Card8>((days + 4) % 7);  // 1970-01-01 was a Thursday

    Card32 y;
    Card32 d;
    int row;
    // Day 730 itself belongs here: 730 / 365 = 2 with nothing left gives 1 January 1972, and
    // January starts alike in both rows.
    if (days <= kDaysTo1972) {
        y = 1970 + days / DAYS_IN_YEAR;
        d = days % DAYS_IN_YEAR;
        row = 1;
    } else {
        y = 1972 + 4 * ((days - kDaysTo1972) / DAYS_IN_4_YEARS);
        d = (days - kDaysTo1972) % DAYS_IN_4_YEARS;
        if (d <= DAYS_IN_LEAP_YEAR) {
            row = 0;
        } else {
            // With d = 367, 1 is left: 2 January of the group's second year.
            d -= DAYS_IN_LEAP_YEAR;
            y += 1 + d / DAYS_IN_YEAR;
            d %= DAYS_IN_YEAR;
            row = 1;
        }
    }
    int m = 1;
    while (m <= 12 && cum_days_in_month[row][m] <= d) {
        ++m;
    }
    if (m > 12) {
        // Only d = 366 of a leap year's group gets here: 1 January of the following year.
        day = 1;
        month = 1;
        ++y;
    } else {
        day = static_cast<Card8>(d - cum_days_in_month[row][m - 1] + 1);
        month = static_cast<Card8>(m);
    }
    year = static_cast<Card16>(y);
    return *this;
}

bool CalendarRtc::ValidDate() const {
    if (month < 1 || month > 12 || year < 1970 || year > 2099) {
        return false;
    }
    // Out-of-range days and times carry into the neighbouring date here. Time and weekday are not
    // compared, so minute 75 passes unless it moves the day.
    AbsoluteTimeRtc seconds;
    seconds = *this;
    CalendarRtc back;
    back = seconds;
    return back.day == day && back.month == month && back.year == year;
}

char* CalendarRtc::Date(char* return_string) const {
    char* p = PutTwoDigits(return_string, day);
    *p++ = '/';
    p = PutTwoDigits(p, month);
    *p++ = '/';
    p = PutTwoDigits(p, (year / 100) % 100);
    p = PutTwoDigits(p, year % 100);
    *p = '\0';
    return return_string;
}

char* CalendarRtc::Time(char* return_string) const {
    char* p = PutTwoDigits(return_string, hour);
    *p++ = ':';
    p = PutTwoDigits(p, minute);
    *p++ = ':';
    p = PutTwoDigits(p, second);
    *p = '\0';
    return return_string;
}

char* CalendarRtc::DateTime(char* return_string) const {
    Date(return_string);
    // Replaces the terminator that Date put there, so it must come after that call. The whole text
    // needs 20 bytes.
    return_string[10] = ' ';
    Time(return_string + 11);
    return return_string;
}

void CalendarRtc::set(Card8 sec, Card8 min, Card8 hr, Card8 dy, Card8 dow, Card8 mon, Card16 yr) {
    second = sec;
    minute = min;
    hour = hr;
    day = dy;
    day_of_week = dow;
    month = mon;
    year = yr;
}

// Needs 7 bytes at data. The century is dropped, so 1970 and 2070 both end in 70.
char* AbsoluteTimeToAscii(AbsoluteTimeRtc at, char* data) {
    CalendarRtc cal;
    cal = at;
    char* p = PutTwoDigits(data, cal.day);
    p = PutTwoDigits(p, cal.month);
    p = PutTwoDigits(p, cal.year % 100);
    *p = '\0';
    return data;
}
