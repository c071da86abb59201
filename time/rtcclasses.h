// RTCCLASSES: points and spans of time in seconds, and their calendar form.
//
// AbsoluteTimeRtc is a point in time as seconds since 1970-01-01 00:00:00 (no time zone, no daylight
// saving), RelativeTimeRtc a span of seconds, CalendarRtc the broken-down form users type and read.
// Assigning an AbsoluteTimeRtc to a CalendarRtc, or the other way round, converts. Every fourth year is
// a leap year, which is exact for the covered range 1970-01-01 00:00:00 .. 2099-12-31 23:59:59
// (0 .. MAX_SECONDS). Sums stop at MAX_SECONDS and differences at 0; nothing wraps.
//
// The second counts are 4-byte standard-layout value types that profile records and MFD sector views
// hold directly (packed, little-endian on every host TAVRIN runs on).
#ifndef RTCCLASSES_H
#define RTCCLASSES_H

#include "time/types.h"

// The seconds count of 2099-12-31 23:59:59, the largest time value.
constexpr Card32 MAX_SECONDS = 0xF48656FFu;

constexpr Card16 DAYS_IN_YEAR = 365;
constexpr Card16 DAYS_IN_LEAP_YEAR = 366;
constexpr Card16 DAYS_IN_4_YEARS = 1461;

// Days of the year before the first of each month, and the year's length at index 12.
// Row 0: leap years; row 1: common years.
inline constexpr Card16 cum_days_in_month[2][13] = {
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
};

// Lengths in seconds of nothing, a second, a minute, an hour and a day. Differences use the first
// entry, 0, as their lower limit.
inline constexpr Card32 matlong[5] = {0, 1, 60, 3600, 86400};

class TimeRtc {
  public:
    Card32 s = 0;  // a number of seconds

    Card32 Seconds() const { return s; }
    // Counts beyond 32 bits are taken as 0xFFFFFFFF rather than wrapped.
    TimeRtc& operator=(unsigned long value) {
        s = value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<Card32>(value);
        return *this;
    }
};

// A span of time in seconds, 0 .. MAX_SECONDS.
class RelativeTimeRtc : public TimeRtc {
  public:
    constexpr RelativeTimeRtc() = default;
    constexpr explicit RelativeTimeRtc(Card32 seconds) { s = seconds; }
    constexpr RelativeTimeRtc(const RelativeTimeRtc& t) = default;

    RelativeTimeRtc& operator=(const RelativeTimeRtc& t) = default;
    RelativeTimeRtc& operator=(unsigned long value) {
        TimeRtc::operator=(value);
        return *this;
    }

    // The sum, limited to MAX_SECONDS.
    RelativeTimeRtc operator+(const RelativeTimeRtc t) const;
    // The difference, or 0 when t is not smaller.
    RelativeTimeRtc operator-(const RelativeTimeRtc t) const;

    bool operator<(const RelativeTimeRtc t) const { return s < t.s; }
    bool operator<=(const RelativeTimeRtc t) const { return s <= t.s; }
    bool operator>(const RelativeTimeRtc t) const { return s > t.s; }
    bool operator>=(const RelativeTimeRtc t) const { return s >= t.s; }
    bool operator==(const RelativeTimeRtc t) const { return s == t.s; }
    bool operator!=(const RelativeTimeRtc t) const { return s != t.s; }
};

class CalendarRtc;

// A point in time, seconds since 1970-01-01 00:00:00, 0 .. MAX_SECONDS.
class AbsoluteTimeRtc : public TimeRtc {
  public:
    constexpr AbsoluteTimeRtc() = default;
    constexpr explicit AbsoluteTimeRtc(Card32 seconds) { s = seconds; }
    constexpr AbsoluteTimeRtc(const AbsoluteTimeRtc& t) = default;

    AbsoluteTimeRtc& operator=(const AbsoluteTimeRtc& t) = default;
    AbsoluteTimeRtc& operator=(unsigned long value) {
        TimeRtc::operator=(value);
        return *this;
    }
    // Calendar fields to seconds; day_of_week is not read. The fields are trusted (see ValidDate); a
    // month outside 1..12 never reads outside the month table (13 counts as January of the next year).
    AbsoluteTimeRtc& operator=(const CalendarRtc& cal);

    // The sum, limited to MAX_SECONDS.
    AbsoluteTimeRtc operator+(const RelativeTimeRtc t) const;
    // The difference, or 0 when t is not smaller.
    AbsoluteTimeRtc operator-(const RelativeTimeRtc t) const;
    // The span from t to this point, or 0 when t is later.
    RelativeTimeRtc operator-(const AbsoluteTimeRtc t) const;

    bool operator<(const AbsoluteTimeRtc t) const { return s < t.s; }
    bool operator<=(const AbsoluteTimeRtc t) const { return s <= t.s; }
    bool operator>(const AbsoluteTimeRtc t) const { return s > t.s; }
    bool operator>=(const AbsoluteTimeRtc t) const { return s >= t.s; }
    bool operator==(const AbsoluteTimeRtc t) const { return s == t.s; }
    bool operator!=(const AbsoluteTimeRtc t) const { return s != t.s; }

    Card32 GetSec() const { return s; }
};

// The calendar form: second 0..59, minute 0..59, hour 0..23, day 1..31, day_of_week 0 (Sunday) .. 6,
// month 1..12, year with four digits (1970..2099). An aggregate, in this field order.
class CalendarRtc {
  public:
    Card8 second = 0;
    Card8 minute = 0;
    Card8 hour = 0;
    Card8 day = 0;
    Card8 day_of_week = 0;
    Card8 month = 0;
    Card16 year = 0;

    // Seconds to calendar fields, day of the week included.
    CalendarRtc& operator=(const AbsoluteTimeRtc abs_t);

    // True when day, month and year name a real date of 1970..2099: the fields are converted to seconds
    // and back, and the date must come back unchanged (hour, minute and second are not compared, so
    // 12:75:00 passes and 23:75:00, which runs into the next day, fails).
    bool ValidDate() const;

    // "DD/MM/YYYY HH:MM:SS" (19 characters and NUL; the caller provides 20 bytes). Returns return_string.
    char* DateTime(char* return_string) const;
    // "DD/MM/YYYY" (10 characters and NUL). Returns return_string.
    char* Date(char* return_string) const;
    // "HH:MM:SS" (8 characters and NUL). Returns return_string.
    char* Time(char* return_string) const;

    // Sets all seven fields, in field order.
    void set(Card8 sec, Card8 min, Card8 hr, Card8 dy, Card8 dow, Card8 mon, Card16 yr);
};

// Writes at as DDMMYY, the date form of the printer's date commands (6 characters and NUL), and returns
// data. YY is the year within its century, so the text is six digits for every year.
char* AbsoluteTimeToAscii(AbsoluteTimeRtc at, char* data);

#endif
