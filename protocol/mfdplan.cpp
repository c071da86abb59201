// The search for a request whose predicted stretch is not a whole multiple of 4096 bytes.
//
// Both forms run the same passes over the profile:
//   end entry    the first start sector past the request's end bound `af`; ef = its address, or,
//                when there is none, the used MFD size cut to 256 bytes plus 1536 (`efOut`);
//   start entry  the last start sector, other than the first, below the lower bound `ai`, or else
//                the first; ei = its address;
//   then         stop when ef - ei is not a multiple of 4096, else lower `ai` by one COO or one
//                day and search again while the first entry lies below `ai`.
// The COO form keys every COO with its user (key = user * 2^24 + COO, modulo 2^32), ends the
// stretch at the first key >= af and tests the last entry too; the date form needs a start sector
// strictly after the end of the final day and never lets the last of two or more entries end it.

#include "protocol/mfdplan.h"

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
const RelativeTimeRtc kOneDay(86400);
// The last COO of a request that runs to the end of the MFD, and the largest one the COO command
// can carry.
const unsigned long kLastCOO = 999999;
// The lowered key that sends a COO request to the whole MFD.
const DWORD kWholeKey = 0x00FFFFFF;
const DWORD kCOOMask = 0x00FFFFFF;
// The final date of a date request that runs to the end of the MFD.
const char kLastDate[] = "311299";
// The earliest date the date command can carry (its year has two digits, 2000 + AA).
const char kFirstDate[] = "010100";

DWORD Key(unsigned int user, unsigned long coo) {
    return (static_cast<DWORD>(user) << 24) + static_cast<DWORD>(coo);
}

DWORD EntryKey(const StartSectorInfo& entry) {
    return Key(entry.GetUser(), entry.GetCOO());
}

bool IsPackageMultiple(DWORD ef, DWORD ei) {
    return ((ef - ei) & kPackageMask) == 0;
}

DWORD EndBeyondProfile(const MfdUsedSize& usedSize) {
    return (usedSize() & kSectorMask) + kBeyondUsedSize;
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

// DDMMAA of `at`. A date before 2000 (a start sector written while the printer's clock was wrong)
// cannot be written with a two-digit year of 2000 + AA; the earliest date that can, 01/01/2000,
// still takes in everything from `at` on.
void DateText(AbsoluteTimeRtc at, char* text) {
    CalendarRtc firstDay;
    firstDay.day = 1;
    firstDay.month = 1;
    firstDay.year = 2000;
    AbsoluteTimeRtc firstSecond;
    firstSecond = firstDay;
    if (at < firstSecond) {
        std::memcpy(text, kFirstDate, sizeof kFirstDate);
        return;
    }
    char buffer[20] = {};
    AbsoluteTimeToAscii(at, buffer);
    std::memcpy(text, buffer, 6);
    text[6] = '\0';
}

MfdRequest ByDate(AbsoluteTimeRtc initialDate, AbsoluteTimeRtc finalDate) {
    MfdRequest request = {};
    request.kind = MfdRequest::ByDate;
    DateText(initialDate, request.initialDate);
    DateText(finalDate, request.finalDate);
    return request;
}

int Digits(const char* text) {
    return 10 * (text[0] - '0') + (text[1] - '0');
}

// Midnight at the start of the day DDMMAA.
AbsoluteTimeRtc StartOfDay(const char* text) {
    CalendarRtc day;
    day.day = static_cast<Card8>(Digits(text));
    day.month = static_cast<Card8>(Digits(text + 2));
    day.year = static_cast<Card16>(2000 + Digits(text + 4));
    AbsoluteTimeRtc at;
    at = day;
    return at;
}

}  // namespace

MfdRequest PlanCOORequest(Profiler& profile, unsigned long firstCOO, unsigned long lastCOO, unsigned int user,
                          const MfdUsedSize& usedSize) {
    if (profile.GetItems() == 0)
        return Whole();

    DWORD ai = Key(user, firstCOO);
    const DWORD last = Key(user, lastCOO);
    const DWORD af = last;
    // The request is never widened below COO 0 of its user, so `ai` cannot wrap into the keys of
    // the user before (or to 0xFFFFFFFF for user 0). A first COO too large for the user's 24 bits
    // has already run into the next user's keys; then only 0 bounds it.
    const DWORD userStart = Key(user, 0);
    const DWORD lowest = ai >= userStart ? userStart : 0;
    bool efOut = false;

    // Nothing of the request lies in the profile when the last entry is below it: start just
    // before that entry, at the earliest at the user's COO 0.
    profile.MoveLast();
    const DWORD lastKey = EntryKey(*profile.GetStartSectorInfo());
    if (lastKey < ai)
        ai = lastKey > lowest ? lastKey - 1 : lowest;

    profile.MoveFirst();
    const DWORD first = EntryKey(*profile.GetStartSectorInfo());

    DWORD ef = 0;
    DWORD ei = 0;
    for (;;) {
        bool bSuccess = false;
        profile.MoveFirst();
        do {
            if (EntryKey(*profile.GetStartSectorInfo()) >= af) {
                bSuccess = true;
                break;
            }
            profile.MoveNext();
        } while (!profile.IsEOF());
        if (!bSuccess && EntryKey(*profile.GetStartSectorInfo()) >= af)
            bSuccess = true;

        if (bSuccess) {
            ef = profile.GetStartSectorInfo()->GetAddress();
        } else {
            ef = EndBeyondProfile(usedSize);
            efOut = true;
        }

        profile.MoveLast();
        do {
            if (EntryKey(*profile.GetStartSectorInfo()) < ai)
                break;
            profile.MovePrev();
        } while (!profile.IsBOF());
        ei = profile.GetStartSectorInfo()->GetAddress();

        if (!IsPackageMultiple(ef, ei))
            break;
        if (ai == lowest)
            break;
        --ai;
        if (ai == lowest)
            break;
        if (!(first < ai))
            break;
    }

    if (efOut)
        return ByCOO(ai & kCOOMask, kLastCOO, user);
    if (IsPackageMultiple(ef, ei) && ef != ei)
        return Whole();
    if (ai == kWholeKey)
        return Whole();
    return ByCOO(ai & kCOOMask, last & kCOOMask, user);
}

MfdRequest PlanDateRequest(Profiler& profile, const char* initialDate, const char* finalDate,
                           const MfdUsedSize& usedSize) {
    if (profile.GetItems() == 0)
        return Whole();

    AbsoluteTimeRtc ai = StartOfDay(initialDate);
    AbsoluteTimeRtc last = StartOfDay(finalDate);
    const AbsoluteTimeRtc af = last + kOneDay;  // midnight at the end of the final day
    bool efOut = false;

    // When the last entry is older than the request, start at the midnight that begins its day.
    profile.MoveLast();
    const AbsoluteTimeRtc lastData = profile.GetStartSectorInfo()->GetData();
    if (lastData < ai)
        ai = AbsoluteTimeRtc(lastData.GetSec() - lastData.GetSec() % 86400);

    profile.MoveFirst();
    const AbsoluteTimeRtc first = profile.GetStartSectorInfo()->GetData();

    DWORD ef = 0;
    DWORD ei = 0;
    for (;;) {
        bool bSuccess = false;
        profile.MoveFirst();
        do {
            if (profile.GetStartSectorInfo()->GetData() > af) {
                bSuccess = true;
                break;
            }
            profile.MoveNext();
        } while (!profile.IsEOF());

        if (bSuccess) {
            ef = profile.GetStartSectorInfo()->GetAddress();
        } else {
            ef = EndBeyondProfile(usedSize);
            efOut = true;
        }

        profile.MoveLast();
        do {
            if (profile.GetStartSectorInfo()->GetData() < ai)
                break;
            profile.MovePrev();
        } while (!profile.IsBOF());
        ei = profile.GetStartSectorInfo()->GetAddress();

        if (!IsPackageMultiple(ef, ei))
            break;
        ai = ai - kOneDay;  // stops at 0
        if (!(first < ai))
            break;
    }

    if (efOut) {
        MfdRequest request = ByDate(ai, last);
        std::memcpy(request.finalDate, kLastDate, sizeof kLastDate);
        return request;
    }
    if (IsPackageMultiple(ef, ei) && ef != ei)
        return Whole();
    return ByDate(ai, last);
}
