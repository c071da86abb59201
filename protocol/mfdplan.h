// MFDPLAN: which download command answers an MFD request by COO or by date, as predicted from the
// profile.
//
// The printers that get the profile treatment must not be asked for a stretch of the MFD whose
// length is a whole multiple of 4096 bytes. The planner predicts the stretch that a request covers
// from the profile's start sectors: it ends at the first start sector past the request (or, when
// there is none, just past the MFD's used size) and begins at the last start sector before it.
// While the predicted length is a multiple of 4096 (none at all included) the request is widened
// towards earlier COOs or earlier days, as far as the next start sector that changes the
// prediction; when that cannot help, a stretch that is not empty is replaced by the whole MFD. No
// planned request other than the whole MFD has a predicted stretch of whole packages.
//
// The planner only reads the profile through its cursor (it leaves the cursor wherever the search
// put it) and asks for the used size through the callback, at most once per request; it sends
// nothing itself. Its cost is linear in the number of entries. The caller has opened the profile
// with at least one entry (with none the whole MFD is planned), and afterwards runs the planned
// command, extends the profile and closes it.
//
// Every planned request fits the printer's commands: COOs 0 to 999999, dates as six digits DDMMAA
// from 01/01/2000 on. A COO request never widens below COO 0 of its user, a date request never
// below 01/01/2000.
#ifndef MFDPLAN_H
#define MFDPLAN_H

#include <functional>

#include "time/types.h"

class Profiler;

// What the profile's prediction decides to ask the printer for.
struct MfdRequest {
    enum Kind {
        Whole,  // DownloadMFDTotal(false)
        ByCOO,  // DownloadMFDPorCOO(firstCOO, lastCOO, user)
        ByDate  // DownloadMFDPorData(initialDate, finalDate)
    };
    Kind kind;
    unsigned long firstCOO;  // ByCOO: 0 to 999999
    unsigned long lastCOO;   // ByCOO: 0 to 999999
    unsigned int user;       // ByCOO: the caller's user number, unchanged
    char initialDate[7];     // ByDate: DDMMAA and a terminating zero
    char finalDate[7];       // ByDate: DDMMAA and a terminating zero
};

// The MFD's used size in bytes, MFDTotal() - MFDRestante(), asked of the printer each time it is
// called.
typedef std::function<DWORD()> MfdUsedSize;

// A request for COOs firstCOO to lastCOO of one user. The profile keys a start sector by the low
// byte of its user, so for a user above 255 it cannot tell where the user's COOs lie: the whole MFD
// is planned. When no start sector lies at or beyond the request's end, the request runs past the
// profile, into start sectors it may not know (a user who began since it was last extended ends a
// COO request there, or starts it before them): it is planned as a date request from the day of
// its start entry to the end of the MFD ("311299"), which covers every COO asked for, and
// usedSize is called once.
MfdRequest PlanCOORequest(Profiler& profile, unsigned long firstCOO, unsigned long lastCOO, unsigned int user,
                          const MfdUsedSize& usedSize);

// A request for the days initialDate to finalDate, each six characters DDMMAA (day 1 to 31, month
// 1 to 12, year 2000 + AA, initial not after final as typed). A day past its month's end counts on
// into the next month, and the planned initial day is never after the final one. usedSize is
// called once when no start sector lies after the end of the final day.
MfdRequest PlanDateRequest(Profiler& profile, const char* initialDate, const char* finalDate,
                           const MfdUsedSize& usedSize);

#endif
