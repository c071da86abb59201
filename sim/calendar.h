// The printer's own clock arithmetic: seconds since 1970-01-01 00:00:00 (no time zone) and the
// calendar form, for the dates written into start sectors and the DDMMAA dates of the by-date
// command. The printer keeps its own copy of this arithmetic so that its dates never share a fault
// with the time classes of the program that downloads from it.
#ifndef SIM_CALENDAR_H
#define SIM_CALENDAR_H

#include <cstdint>
#include <string>

namespace sim {

struct CalendarDate {
    int year = 1970;  // four digits
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Days from 1970-01-01 to the given date of the Gregorian calendar (negative before it).
std::int64_t daysSinceEpoch(int year, int month, int day);
// Seconds since 1970-01-01 00:00:00 of a calendar date and time.
std::int64_t secondsSinceEpoch(const CalendarDate& date);
// The calendar form of a number of seconds since 1970-01-01 00:00:00 (not negative).
CalendarDate calendarOf(std::int64_t seconds);
// True when day, month and year name a real date.
bool isRealDate(int year, int month, int day);

// "YYYY-MM-DD HH:MM:SS" (a 'T' may stand for the space) into `date`; false when the text is not a
// real date and time of that form.
bool parseDateTime(const std::string& text, CalendarDate& date);

}  // namespace sim

#endif
