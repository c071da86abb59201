// The profile file and the request planner on arbitrary files and requests.
//
// The input's first 16 bytes are the request, the rest is "tavrin.bin" as it lies on disk. Each
// input: loads the file without checks (Open()), walks the cursor, writes the text dump, plans a
// COO or a date request from the loaded entries, then loads it with serial numbers (Open(ns, mfd)),
// which may delete it. The planner's contract is checked on every input:
//   - no planned request other than the whole MFD covers a predicted stretch whose length is a
//     non-zero multiple of 4096 (the printers that need the plan never send the last package of
//     such a stretch);
//   - the MFD's used size is asked of the printer at most once per request.
// The predicted stretch of a request is worked out here, by the rules the printer selects by:
// it ends at the first start sector at or past the request's end (COO: key user * 2^24 + COO at
// least that of the last COO; date: after midnight at the end of the final day, none for
// "311299"), or when there is none at the used size cut to whole sectors plus six closing
// sectors; it begins at the last start sector below the request (COO key below that of the first
// COO; date before midnight at the start of the initial day), or at the first one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "profile/profiler.h"
#include "protocol/mfdplan.h"
#include "time/rtcclasses.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

const size_t kRequestSize = 16;

DWORD Key(unsigned user, unsigned long coo) {
    return (static_cast<DWORD>(user) << 24) + static_cast<DWORD>(coo);
}

DWORD StartOfDay(const char* ddmmaa) {
    CalendarRtc day;
    day.day = static_cast<Card8>(10 * (ddmmaa[0] - '0') + ddmmaa[1] - '0');
    day.month = static_cast<Card8>(10 * (ddmmaa[2] - '0') + ddmmaa[3] - '0');
    day.year = static_cast<Card16>(2000 + 10 * (ddmmaa[4] - '0') + ddmmaa[5] - '0');
    AbsoluteTimeRtc at;
    at = day;
    return at.GetSec();
}

// The entries as loaded, in profile order.
struct Entries {
    const StartSectorInfo* at;
    WORD n;
};

// [start, end) of the stretch the printer would send for `request`.
void Predict(const MfdRequest& request, Entries e, DWORD used, DWORD& start, DWORD& end) {
    const DWORD beyond = (used & ~static_cast<DWORD>(0xFF)) + 1536;
    bool found = false;
    end = beyond;
    start = e.at[0].GetAddress();
    if (request.kind == MfdRequest::ByCOO) {
        const DWORD first = Key(request.user, request.firstCOO);
        const DWORD last = Key(request.user, request.lastCOO);
        for (WORD i = 0; i < e.n; ++i) {
            const DWORD key = Key(e.at[i].GetUser(), e.at[i].GetCOO());
            if (!found && key >= last) {
                end = e.at[i].GetAddress();
                found = true;
            }
            if (key < first)
                start = e.at[i].GetAddress();
        }
    } else {
        const DWORD first = StartOfDay(request.initialDate);
        const bool toTheEnd = std::strcmp(request.finalDate, "311299") == 0;
        const DWORD last = StartOfDay(request.finalDate) + 86400;
        for (WORD i = 0; i < e.n; ++i) {
            const DWORD data = e.at[i].GetData().GetSec();
            if (!toTheEnd && !found && data > last) {
                end = e.at[i].GetAddress();
                found = true;
            }
            if (data < first)
                start = e.at[i].GetAddress();
        }
    }
}

bool Digits(const char* text) {
    for (int i = 0; i < 6; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return text[6] == '\0';
}

void CheckPlan(Profiler& profile, const unsigned char* req) {
    if (!profile.Open() || profile.GetItems() == 0) {
        profile.Close();
        return;
    }
    const DWORD used = req[1] | DWORD(req[2]) << 8 | DWORD(req[3]) << 16 | DWORD(req[4] & 0x7F) << 24;
    int queries = 0;
    MfdUsedSize usedSize = [&] {
        ++queries;
        return used;
    };
    MfdRequest plan;
    if (req[0] & 1) {
        // COO form, as the front end lets it through: COOs up to 999999, first not above last,
        // user up to 999.
        unsigned long a = (req[5] | unsigned(req[6]) << 8 | unsigned(req[7] & 0x0F) << 16) % 1000000;
        unsigned long b = (req[8] | unsigned(req[9]) << 8 | unsigned(req[10] & 0x0F) << 16) % 1000000;
        if (a > b)
            std::swap(a, b);
        const unsigned user = (req[11] | unsigned(req[12] & 3) << 8) % 1000;
        plan = PlanCOORequest(profile, a, b, user, usedSize);
    } else {
        // Date form: two valid dates DDMMAA, the first not after the second.
        char ini[7], fin[7];
        const int y1 = req[5] % 100, y2 = req[6] % 100;
        const int m1 = 1 + req[7] % 12, m2 = 1 + req[8] % 12;
        const int d1 = 1 + req[9] % 31, d2 = 1 + req[10] % 31;
        std::snprintf(ini, sizeof ini, "%02d%02d%02d", d1, m1, y1);
        std::snprintf(fin, sizeof fin, "%02d%02d%02d", d2, m2, y2);
        if (y1 * 10000 + m1 * 100 + d1 > y2 * 10000 + m2 * 100 + d2)
            std::swap(ini, fin);
        plan = PlanDateRequest(profile, ini, fin, usedSize);
    }
    Check(queries <= 1);
    if (plan.kind == MfdRequest::ByCOO)
        Check(plan.firstCOO <= 999999 && plan.lastCOO <= 999999 && plan.firstCOO <= plan.lastCOO);
    if (plan.kind == MfdRequest::ByDate)
        Check(Digits(plan.initialDate) && Digits(plan.finalDate));
    if (plan.kind != MfdRequest::Whole) {
        profile.MoveFirst();
        Entries e{profile.GetStartSectorInfo(), profile.GetItems()};
        DWORD start = 0, end = 0;
        Predict(plan, e, used, start, end);
        Check(!(end > start && (end - start) % 4096 == 0));
    }
    profile.Close();
}

void WalkCursor(Profiler& profile, const unsigned char* req) {
    const WORD n = profile.GetItems();
    for (int i = 0; i < 64; ++i) {
        switch ((req[13 + i / 32] >> (2 * (i % 4))) & 3) {
            case 0:
                profile.MoveNext();
                break;
            case 1:
                profile.MovePrev();
                break;
            case 2:
                profile.MoveFirst();
                break;
            case 3:
                profile.MoveLast();
                break;
        }
        StartSectorInfo* entry = profile.GetStartSectorInfo();
        Check((entry == nullptr) == (n == 0));
        if (entry) {
            char address[9], coo[12], data[20];
            entry->GetAddress(address);
            entry->GetCOO(coo);
            entry->GetData(data);
        }
    }
}

std::string directory;

void RemoveDirectory() {
    std::remove((directory + "/" + Profiler::m_szFilename).c_str());
    std::remove((directory + "/dump.txt").c_str());
    rmdir(directory.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every file goes into a directory of its own, removed at the end.
    char dir[] = "/tmp/tavrin_fuzz_profile_XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        std::abort();
    directory = dir;
    std::atexit(RemoveDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kRequestSize || size > kRequestSize + 55 + 13 * 6000)
        return 0;
    const unsigned char* req = data;
    std::FILE* file = std::fopen(Profiler::m_szFilename, "wb");
    Check(file != nullptr);
    std::fwrite(data + kRequestSize, 1, size - kRequestSize, file);
    std::fclose(file);

    Profiler profile;
    Check(profile.Open());
    WalkCursor(profile, req);
    profile.SaveToTxt("dump.txt");
    profile.Close();

    CheckPlan(profile, req);

    // With the serial numbers the file itself holds (as far as they are texts), then with others.
    profile.Open();
    HeaderInfo header = *profile.GetHeaderInfo();
    profile.Close();
    std::string ns(header.m_szSerieImpressora,
                   strnlen(header.m_szSerieImpressora, sizeof header.m_szSerieImpressora));
    std::string mfd(header.m_szSerieMFD, strnlen(header.m_szSerieMFD, sizeof header.m_szSerieMFD));
    if (profile.Open(ns.c_str(), mfd.c_str()))
        WalkCursor(profile, req);
    profile.Close();
    profile.Open("VT4100000000000123", "MFD0000000000000456");
    profile.Close();
    std::remove(Profiler::m_szFilename);
    std::remove("dump.txt");
    return 0;
}
