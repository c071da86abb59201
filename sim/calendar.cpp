// The printer's calendar arithmetic (calendar.h).
#include "sim/calendar.h"

#include <cstdio>

namespace sim {

std::int64_t daysSinceEpoch(int year, int month, int day) {
    // Counted from 1 March of year 0 so that the leap day falls at the end of the counted year.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    // Division truncates toward zero, so negative years are shifted by 399 to round down: year -1
    // gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    // March counts as month 0, which gives 1 April (153 + 2) / 5 = 31 days after 1 March.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 Gregorian years hold 146097 days; 719468 days separate 1 March of year 0 from
    // 1970-01-01.
    return era * 146097 + dayOfEra - 719468;
}

std::int64_t secondsSinceEpoch(const CalendarDate& d) {
    return ((daysSinceEpoch(d.year, d.month, d.day) * 24 + d.hour) * 60 + d.minute) * 60 + d.second;
}

CalendarDate calendarOf(std::int64_t seconds) {
    CalendarDate d;
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    d.hour = int(rest / 3600);
    d.minute = int(rest / 60 % 60);
    d.second = int(rest % 60);
    days += 719468;
    const std::int64_t era = days / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    // Leap days come out before dividing by 365: day 1460, a 29 February, gives 1459 / 365 = 3 and
    // stays in year 3.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula of daysSinceEpoch: day 31 gives 157 / 153 = 1, April.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    d.day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    d.month = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the counted year that began the March before.
    d.year = int(yearOfEra + era * 400 + (d.month <= 2 ? 1 : 0));
    return d;
}

bool isRealDate(int year, int month, int day) {
    if (month < 1 || month > 12 || day < 1 || day > 31) {
        return false;
    }
    // A day past its month's end comes back changed: 2023-02-30 returns as 2 March.
    const CalendarDate back = calendarOf(daysSinceEpoch(year, month, day) * 86400);
    return back.year == year && back.month == month && back.day == day;
}

bool parseDateTime(const std::string& text, CalendarDate& date) {
    if (text.size() != 19 || (text[10] != ' ' && text[10] != 'T')) {
        return false;
    }
    // number() below subtracts '0' unchecked, so these positions must hold digits.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') {
        return false;
    }
    CalendarDate d;
    auto number = [&](std::size_t at, std::size_t width) {
        int v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            v = v * 10 + (text[at + i] - '0');
        }
        return v;
    };
    d.year = number(0, 4);
    d.month = number(5, 2);
    d.day = number(8, 2);
    d.hour = number(11, 2);
    d.minute = number(14, 2);
    d.second = number(17, 2);
    // The year is tested first, so isRealDate never hands calendarOf negative seconds here.
    if (d.year < 1970 || d.year > 2099 || !isRealDate(d.year, d.month, d.day) || d.hour > 23 ||
        d.minute > 59 || d.second > 59) {
        return false;
    }
    // Stored only after every check, so a failed parse leaves the caller's date untouched.
    date = d;
    return true;
}

}  // namespace sim
