// The profile planner's cost per request on the largest profile (5041 start sectors), with the
// spread of keys that makes it widen the most: every start sector a whole number of packages from
// the next, so that each one the lower bound reaches still predicts a stretch of whole packages
// and the search runs down through all of them to the whole MFD.
//
//   BM_PlanCooWithinProfile   COOs 0 to 997920 of user 1, 198 apart; a request near the top whose
//                             end lies on the last start sector
//   BM_PlanCooPastProfile     the same profile; a request past its last COO (planned by date to
//                             the end of the MFD, the used size a whole number of packages on)
//   BM_PlanDate               dates one week apart from 01/01/2000; a request for the last day
//
// Reported per request: CPU time (goal: under 10 ms) and size_queries, the calls for the used size
// (goal: at most one, each a pair of printer queries). More than one fails the benchmark.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "platform/pc/machine.h"
#include "profile/profiler.h"
#include "protocol/mfdplan.h"
#include "time/rtcclasses.h"

namespace {

const char kSerie[] = "SERIE-BENCH-0001";
const char kSerieMFD[] = "MFD-BENCH-0001";
const DWORD kDay = 86400;
const DWORD kCooStep = 198;
const DWORD kPackage = 4096;

// 01/01/2000 00:00:00 in seconds since 1970.
const DWORD kYear2000 = 946684800;

// Writes "tavrin.bin" with kMaxItems entries in one go (Append would rewrite the file per entry)
// and opens it; entry i lies at i packages, carries COO i * 198 of user 1 and is dated 10:00 on
// the i-th week from 01/01/2000.
class WorstProfile {
  public:
    WorstProfile() {
        pc::install(&m_machine);
        char dirTemplate[] = "/tmp/mfdplan-bench-XXXXXX";
        m_ok = mkdtemp(dirTemplate) != nullptr;
        m_dir = dirTemplate;
        m_oldDir = std::filesystem::current_path();
        m_ok = m_ok && chdir(m_dir.c_str()) == 0 && Write() && m_profile.Open(kSerie, kSerieMFD) &&
               m_profile.GetItems() == Profiler::kMaxItems;
    }
    ~WorstProfile() {
        m_profile.Close();
        if (chdir(m_oldDir.c_str()) != 0)
            std::perror("chdir");
        std::filesystem::remove_all(m_dir);
        pc::install(nullptr);
    }

    bool ok() const { return m_ok; }
    Profiler& profile() { return m_profile; }
    static DWORD Items() { return Profiler::kMaxItems; }
    // Where the last start sector lies, and its COO and date.
    static DWORD LastAddress() { return (Items() - 1) * kPackage; }
    static DWORD LastCOO() { return (Items() - 1) * kCooStep; }
    static DWORD LastDate() { return Date(Items() - 1); }

  private:
    static DWORD Date(DWORD i) { return kYear2000 + i * 7 * kDay + 10 * 3600; }

    bool Write() {
        HeaderInfo header;
        header.SetSerieImpressora(kSerie);
        header.SetSerieMFD(kSerieMFD);
        std::vector<StartSectorInfo> entries(Items());
        for (DWORD i = 0; i < Items(); ++i)
            entries[i].Init(i * kPackage, i * kCooStep, AbsoluteTimeRtc(Date(i)), 1);
        BottomInfo bottom;
        bottom.SetCRC(
            CCRC::CalcCRC16(&header, sizeof header),
            CCRC::CalcCRC16(entries.data(), static_cast<unsigned>(entries.size() * sizeof entries[0])));
        std::FILE* file = std::fopen(Profiler::m_szFilename, "wb");
        if (file == nullptr)
            return false;
        bool ok = std::fwrite(&header, sizeof header, 1, file) == 1 &&
                  std::fwrite(entries.data(), sizeof entries[0], entries.size(), file) == entries.size() &&
                  std::fwrite(&bottom, sizeof bottom, 1, file) == 1;
        return std::fclose(file) == 0 && ok;
    }

    pc::Machine m_machine{pc::ClockKind::Virtual};
    Profiler m_profile;
    std::filesystem::path m_dir;
    std::filesystem::path m_oldDir;
    bool m_ok = false;
};

// Runs `plan` once per iteration with a used size that ends the MFD, 1536 closing bytes
// included, a whole number of packages past the last start sector; counts the size queries.
template <typename Plan>
void RunPlanner(benchmark::State& state, Plan plan) {
    WorstProfile worst;
    if (!worst.ok()) {
        state.SkipWithError("could not write and open the profile");
        return;
    }
    const DWORD used = WorstProfile::LastAddress() + 2 * kPackage - 1536;
    long queries = 0;
    long requests = 0;
    long whole = 0;
    MfdUsedSize usedSize = [&] {
        ++queries;
        return used;
    };
    for (auto _ : state) {
        MfdRequest request = plan(worst.profile(), usedSize);
        benchmark::DoNotOptimize(request);
        whole += request.kind == MfdRequest::Whole;
        ++requests;
    }
    state.counters["size_queries"] = double(queries) / double(requests);
    state.counters["whole_mfd"] = double(whole) / double(requests);
    if (queries > requests)
        state.SkipWithError("more than one pair of size queries per request");
}

void BM_PlanCooWithinProfile(benchmark::State& state) {
    RunPlanner(state, [](Profiler& profile, const MfdUsedSize& usedSize) {
        return PlanCOORequest(profile, WorstProfile::LastCOO() - 50, WorstProfile::LastCOO(), 1, usedSize);
    });
}
BENCHMARK(BM_PlanCooWithinProfile)->Unit(benchmark::kMillisecond);

void BM_PlanCooPastProfile(benchmark::State& state) {
    RunPlanner(state, [](Profiler& profile, const MfdUsedSize& usedSize) {
        return PlanCOORequest(profile, 999999, 999999, 1, usedSize);
    });
}
BENCHMARK(BM_PlanCooPastProfile)->Unit(benchmark::kMillisecond);

void BM_PlanDate(benchmark::State& state) {
    char day[20] = {};
    AbsoluteTimeToAscii(AbsoluteTimeRtc(WorstProfile::LastDate()), day);
    const std::string text(day, 6);
    RunPlanner(state, [&text](Profiler& profile, const MfdUsedSize& usedSize) {
        return PlanDateRequest(profile, text.c_str(), text.c_str(), usedSize);
    });
}
BENCHMARK(BM_PlanDate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
