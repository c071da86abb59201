// The search for a request whose predicted stretch is not a whole multiple of 4096 bytes.
//
// Both forms predict the stretch the same way:
//   end entry    the first start sector past the request's end bound `af`; ef = its address, or,
//                when there is none (`efOut`), the used MFD size cut to 256 bytes plus 1536 (a COO
//                request then goes by date, below). The end bound never moves, so the end is found
//                once per request, and the used size is asked at most once.
//   start entry  the last start sector, other than the first, below the lower bound `ai`, or else
//                the first; ei = its address.
// While ef - ei is a multiple of 4096 the lower bound is widened. The start entry changes only
// when `ai` falls to or below its key (or date), so `ai` jumps straight there instead of going down
// one COO or one day per pass; the search continues the start entry's scan from where the last
// pass left it, entries above it having keys that no lower `ai` can pass. The jump never passes
// the points where widening stops (the user's COO 0 or 01/01/2000, the first entry), and every
// exit from the search holds the prediction of the `ai` it leaves with. When that prediction is
// still a non-empty multiple, widening could not help and the whole MFD is planned.
//
// The COO form keys every COO with its user (key = user * 2^24 + COO, modulo 2^32), ends the
// stretch at the first key >= af and tests the last entry too; the date form needs a start sector
// strictly after the end of the final day and never lets the last of two or more entries end it.
// A COO request with no start sector at or past its end runs past the profile, where start sectors
// written since it was last extended (a later user's first among them) may lie; it is planned by
// date to the end of the MFD instead, which only start sectors the profile knows can bound.

#include "protocol/mfdplan.h"

#include <cstdint>
#include <cstring>

#include "profile/profiler.h"
#include "time/rtcclasses.h"

namespace {

// A stretch whose length has these low bits all zero must not be asked for.
const DWORD kPackageMask = 4096 - 1;
// Past the used size (cut down to a whole sector), where the stretch ends when no start sector
// lies beyond the request.
const DWORD kSectorMask = ~static_cast<DWORD>(0xFF);
const DWORD kBeyondUsedSize = 1536;
const DWORD kOneDay = 86400;
// The largest COO the COO command can carry.
const unsigned long kLastCOO = 999999;
// The lowered key that sends a COO request to the whole MFD.
const DWORD kWholeKey = 0x00FFFFFF;
const DWORD kCOOMask = 0x00FFFFFF;
// A start sector keeps only the low byte of its user; a larger user number cannot be told apart
// from the user it shares that byte with.
const unsigned int kLastKeyedUser = 255;
// The final date of a date request that runs to the end of the MFD.
const char kLastDate[] = "311299";
// The earliest date the date command can carry (its year has two digits, 2000 + AA).
const char kFirstDate[] = "010100";

DWORD Key(unsigned int user, unsigned long coo) {
    return (static_cast<DWORD>(user) << 24) + static_cast<DWORD>(coo);
}

DWORD EntryKey(Profiler& profile) {
    const StartSectorInfo& entry = *profile.GetStartSectorInfo();
    return Key(entry.GetUser(), entry.GetCOO());
}

DWORD EntryDate(Profiler& profile) {
    return profile.GetStartSectorInfo()->GetData().GetSec();
}

DWORD EntryAddress(Profiler& profile) {
    return profile.GetStartSectorInfo()->GetAddress();
}

bool IsPackageMultiple(DWORD ef, DWORD ei) {
    return ((ef - ei) & kPackageMask) == 0;
}

// A prediction that widening could not mend: a stretch of whole packages that is not empty.
bool IsDoomed(DWORD ef, DWORD ei) {
    return IsPackageMultiple(ef, ei) && ef != ei;
}

DWORD EndBeyondProfile(const MfdUsedSize& usedSize) {
    return (usedSize() & kSectorMask) + kBeyondUsedSize;
}

// The start entry for the lower bound `below`: from the cursor down, the first entry other than
// the first whose value (key or date) is below it, or else the first entry. Leaves the cursor on
// it and returns its address.
template <typename Value>
DWORD StartEntry(Profiler& profile, DWORD below, Value value) {
    while (!profile.IsBOF() && !(value(profile) < below))
        profile.MovePrev();
    return EntryAddress(profile);
}

MfdRequest Whole() {
    MfdRequest request = {};
    request.kind = MfdRequest::Whole;
    return request;
}

MfdRequest ByCOO(unsigned long firstCOO, unsigned long lastCOO, unsigned int user) {
    // The command has six digits per COO: a COO above that cannot be asked for, so the whole MFD
    // answers the request instead.
    if (firstCOO > kLastCOO || lastCOO > kLastCOO)
        return Whole();
    MfdRequest request = {};
    request.kind = MfdRequest::ByCOO;
    request.firstCOO = firstCOO;
    request.lastCOO = lastCOO;
    request.user = user;
    return request;
}

// Midnight at the start of the day `day` of `month` in `year`.
DWORD Midnight(int day, int month, int year) {
    CalendarRtc cal;
    cal.day = static_cast<Card8>(day);
    cal.month = static_cast<Card8>(month);
    cal.year = static_cast<Card16>(year);
    AbsoluteTimeRtc at;
    at = cal;
    return at.GetSec();
}

// DDMMAA of `at`. A date before 2000 (a start sector written while the printer's clock was wrong)
// cannot be written with a two-digit year of 2000 + AA; the earliest date that can, 01/01/2000,
// still takes in everything from `at` on.
void DateText(DWORD at, char* text) {
    if (at < Midnight(1, 1, 2000)) {
        std::memcpy(text, kFirstDate, sizeof kFirstDate);
        return;
    }
    char buffer[20] = {};
    AbsoluteTimeToAscii(AbsoluteTimeRtc(at), buffer);
    std::memcpy(text, buffer, 6);
    text[6] = '\0';
}

MfdRequest ByDate(DWORD initialDate, DWORD finalDate) {
    MfdRequest request = {};
    request.kind = MfdRequest::ByDate;
    DateText(initialDate, request.initialDate);
    DateText(finalDate, request.finalDate);
    return request;
}

int Digits(const char* text) {
    return 10 * (text[0] - '0') + (text[1] - '0');
}

// Midnight at the start of the day DDMMAA. A day past its month's end counts on into the next
// month (30/02/05 is 02/03/05).
DWORD StartOfDay(const char* text) {
    return Midnight(Digits(text), Digits(text + 2), 2000 + Digits(text + 4));
}

// The number of whole days from `to` up to `from` rounded up: the day steps that take `from` to
// or below `to` (`to` < `from`). Counted in 64 bits: a span within a day of 2^32 seconds (dates of
// a damaged profile) would otherwise wrap to no day at all, and the widening would never move.
DWORD DaysDownTo(DWORD from, DWORD to) {
    return static_cast<DWORD>((std::uint64_t(from) - to + kOneDay - 1) / kOneDay);
}

// The date search for the days from midnight `ai` to the day that begins at midnight `last`
// (ai <= last), on a profile with at least one entry.
MfdRequest PlanDays(Profiler& profile, DWORD ai, DWORD last, const MfdUsedSize& usedSize) {
    const DWORD af = last + kOneDay;  // midnight at the end of the final day
    // The command cannot ask for a day before 01/01/2000: the printer would take that date, so the
    // stretch is predicted from it and the request is never widened below it.
    const DWORD lowest = Midnight(1, 1, 2000);

    // When the last entry is older than the request, start at the midnight that begins its day.
    profile.MoveLast();
    const DWORD lastData = EntryDate(profile);
    if (lastData < ai)
        ai = lastData - lastData % kOneDay;
    if (ai < lowest)
        ai = lowest;
    // A start entry dated after 2099 (a damaged one) cannot begin a request: the final day does.
    if (ai > last)
        ai = last;

    profile.MoveFirst();
    const DWORD first = EntryDate(profile);

    // The end entry: the first strictly after the end of the final day; the last of two or more
    // entries is not tested. A final day of 31/12/2099 is written "311299", which the printer takes
    // as the end of the MFD: no entry ends that stretch, not even one dated later (a damaged one).
    bool efOut = true;
    const bool toTheEnd = last >= Midnight(31, 12, 2099);
    do {
        if (!toTheEnd && EntryDate(profile) > af) {
            efOut = false;
            break;
        }
        profile.MoveNext();
    } while (!profile.IsEOF());
    const DWORD ef = efOut ? EndBeyondProfile(usedSize) : EntryAddress(profile);

    profile.MoveLast();
    DWORD ei = StartEntry(profile, ai, EntryDate);
    while (IsPackageMultiple(ef, ei) && ai != lowest) {
        // Whole days down to the next point at which the prediction can change or the widening
        // stops: the start entry's date (unless it is the first entry), the first entry's date,
        // one day when that already lies at or after `ai`, or 01/01/2000.
        DWORD days = first < ai ? DaysDownTo(ai, first) : 1;
        if (!profile.IsBOF() && DaysDownTo(ai, EntryDate(profile)) < days)
            days = DaysDownTo(ai, EntryDate(profile));
        ai = ai - lowest > days * kOneDay ? ai - days * kOneDay : lowest;
        ei = StartEntry(profile, ai, EntryDate);
        if (ai == lowest || !(first < ai))
            break;
    }

    if (IsDoomed(ef, ei))
        return Whole();
    MfdRequest request = ByDate(ai, last);
    if (efOut)
        std::memcpy(request.finalDate, kLastDate, sizeof kLastDate);
    return request;
}

}  // namespace

MfdRequest PlanCOORequest(Profiler& profile, unsigned long firstCOO, unsigned long lastCOO, unsigned int user,
                          const MfdUsedSize& usedSize) {
    if (profile.GetItems() == 0 || user > kLastKeyedUser)
        return Whole();

    DWORD ai = Key(user, firstCOO);
    const DWORD last = Key(user, lastCOO);
    const DWORD af = last;
    // The request is never widened below COO 0 of its user, so `ai` cannot wrap into the keys of
    // the user before (or to 0xFFFFFFFF for user 0). A first COO too large for the user's 24 bits
    // has already run into the next user's keys; then only 0 bounds it.
    const DWORD userStart = Key(user, 0);
    const DWORD lowest = ai >= userStart ? userStart : 0;

    profile.MoveLast();
    const DWORD lastKey = EntryKey(profile);
    // Nothing of the request lies in the profile when the last entry is below it: start just
    // before that entry, at the earliest at the user's COO 0.
    if (lastKey < ai)
        ai = lastKey > lowest ? lastKey - 1 : lowest;

    profile.MoveFirst();
    const DWORD first = EntryKey(profile);

    // The end entry: the first whose key reaches the end bound, the last entry tested too.
    bool efOut = true;
    for (;;) {
        if (EntryKey(profile) >= af) {
            efOut = false;
            break;
        }
        if (profile.IsEOF())
            break;
        profile.MoveNext();
    }
    const DWORD ef = efOut ? 0 : EntryAddress(profile);

    profile.MoveLast();
    DWORD ei = StartEntry(profile, ai, EntryKey);
    if (efOut) {
        // The request runs past the profile. A COO request to the end would end at the first start
        // sector of a later user, and would start, for a user whose start sectors all lie beyond
        // the profile, at the last start sector before the user's first: start sectors written
        // after the profile was last extended, which it cannot place. By date, from the midnight
        // that begins the start entry's day to the end of the MFD, the printer starts at or before
        // the start entry and ends at the used size, both of which the profile predicts. A start
        // entry dated before 2000 cannot be reached by date: then the whole MFD.
        const DWORD startDay = EntryDate(profile) - EntryDate(profile) % kOneDay;
        if (startDay < Midnight(1, 1, 2000))
            return Whole();
        return PlanDays(profile, startDay, Midnight(31, 12, 2099), usedSize);
    }
    while (IsPackageMultiple(ef, ei) && ai != lowest) {
        // The next `ai` at which the prediction can change or the widening stops: the start
        // entry's key (when it is not the first entry, which stays the start from then on), the
        // first entry's key, one COO lower when that already lies at or above `ai`, or COO 0.
        DWORD next = first < ai ? first : ai - 1;
        if (!profile.IsBOF() && EntryKey(profile) > next)
            next = EntryKey(profile);
        if (lowest > next)
            next = lowest;
        ai = next;
        ei = StartEntry(profile, ai, EntryKey);
        if (ai == lowest || !(first < ai))
            break;
    }

    if (IsDoomed(ef, ei))
        return Whole();
    if (ai == kWholeKey)
        return Whole();
    return ByCOO(ai & kCOOMask, last & kCOOMask, user);
}

MfdRequest PlanDateRequest(Profiler& profile, const char* initialDate, const char* finalDate,
                           const MfdUsedSize& usedSize) {
    if (profile.GetItems() == 0)
        return Whole();
    const DWORD last = StartOfDay(finalDate);
    // A day past its month's end can put the initial day after a final one that the command line
    // accepted (30/02 to 01/03): the request then starts on the final day.
    const DWORD ai = StartOfDay(initialDate);
    return PlanDays(profile, ai > last ? last : ai, last, usedSize);
}
