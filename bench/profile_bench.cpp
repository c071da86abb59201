// Building the largest profile (5041 start sectors) from a whole-MFD download file, as the end of
// a type-0 download does, on a tmpfs (/dev/shm) and on the disk (the build's own file system):
// the scan, the profile built in memory and written once, synced and renamed, the directory
// synced. Goal: at most 50 ms per build on either. A build that does not hold 5041 entries fails
// the benchmark.
//
//   BM_NewProfile/tmpfs     in a directory under /dev/shm (skipped when there is none)
//   BM_NewProfile/disk      in a directory under the current one
//   BM_AppendProfile/tmpfs  the same profile extended by its last 41 start sectors from a partial
//   BM_AppendProfile/disk   download (the profile's 5000 entries are searched for each sector)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/files.h"
#include "platform/pc/machine.h"
#include "profile/profiler.h"

namespace {

const char kSerie[] = "SERIE-BENCH-0001";
const char kSerieMFD[] = "MFD-BENCH-0001";
const int kStarts = Profiler::kMaxItems;
const int kSectorsPerDocument = 4;

// A whole-MFD download file: the MF part, then kStarts documents of kSectorsPerDocument sectors,
// each beginning with a start sector. `from` documents are left out at the start (a partial
// download that begins at document `from`).
void WriteDownload(const std::string& path, int from) {
    std::vector<unsigned char> d(Profiler::kMFDOffset +
                                 std::size_t(kStarts - from) * kSectorsPerDocument * 256);
    for (int i = from; i < kStarts; ++i) {
        unsigned char* s = &d[Profiler::kMFDOffset + std::size_t(i - from) * kSectorsPerDocument * 256];
        s[0] = 3;
        s[1] = static_cast<unsigned char>(i);
        s[2] = static_cast<unsigned char>(i >> 8);
        const unsigned long t = 946684800UL + 600UL * unsigned(i);
        s[5] = static_cast<unsigned char>(t);
        s[6] = static_cast<unsigned char>(t >> 8);
        s[7] = static_cast<unsigned char>(t >> 16);
        s[8] = static_cast<unsigned char>((t >> 25) & 0x7F);
        s[9] = static_cast<unsigned char>(((t >> 24) & 1) << 7);
        s[10] = 0x80;
        for (int k = 1; k < kSectorsPerDocument; ++k)
            s[k * 256] = 1;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(d.data(), 1, d.size(), f);
        std::fclose(f);
    }
}

// A scratch directory under `parent`, entered for the benchmark and removed after it.
class Scratch {
  public:
    explicit Scratch(const std::string& parent) {
        std::string pattern = parent + "/tavrin_profile_bench_XXXXXX";
        std::vector<char> dir(pattern.begin(), pattern.end());
        dir.push_back('\0');
        if (getcwd(m_home, sizeof m_home) && mkdtemp(dir.data()) && chdir(dir.data()) == 0)
            m_dir = dir.data();
    }
    ~Scratch() {
        if (m_dir.empty())
            return;
        if (chdir(m_home) != 0)
            return;
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    bool ok() const { return !m_dir.empty(); }

  private:
    char m_home[4096] = {};
    std::string m_dir;
};

std::string Parent(int where) {
    if (where == 0) {
        struct stat st;
        return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "";
    }
    return ".";
}

// Fails the benchmark when the mean build took more than the goal, in real time.
void CheckGoal(benchmark::State& state, std::chrono::steady_clock::duration spent) {
    const double ms = std::chrono::duration<double, std::milli>(spent).count();
    if (state.iterations() > 0 && ms / double(state.iterations()) > 50.0)
        state.SkipWithError("more than 50 ms per build");
}

void BM_NewProfile(benchmark::State& state, int where) {
    Scratch scratch(Parent(where));
    if (!scratch.ok()) {
        state.SkipWithError("no such file system here");
        return;
    }
    pc::Machine machine{pc::ClockKind::Virtual};
    pc::install(&machine);
    WriteDownload("whole.mfd", 0);
    pc::OutputFile whole;
    std::string why;
    if (!whole.open("whole.mfd", why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    Profiler profiler;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!profiler.New(kSerie, kSerieMFD, &whole)) {
            state.SkipWithError("the profile was not built");
            break;
        }
    }
    CheckGoal(state, std::chrono::steady_clock::now() - start);
    if (!profiler.Open(kSerie, kSerieMFD) || profiler.GetItems() != kStarts)
        state.SkipWithError("the profile does not hold every start sector");
    pc::install(nullptr);
}
BENCHMARK_CAPTURE(BM_NewProfile, tmpfs, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NewProfile, disk, 1)->Unit(benchmark::kMillisecond);

void BM_AppendProfile(benchmark::State& state, int where) {
    Scratch scratch(Parent(where));
    if (!scratch.ok()) {
        state.SkipWithError("no such file system here");
        return;
    }
    pc::Machine machine{pc::ClockKind::Virtual};
    pc::install(&machine);
    // The profile knows all but the last 41 documents; the partial download starts at 5000 - 1.
    WriteDownload("whole.mfd", 0);
    Profiler profiler;
    const int known = kStarts - 41;
    WriteDownload("part.mfd", known - 1);
    pc::OutputFile part;
    std::string why;
    if (!part.open("part.mfd", why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        state.PauseTiming();
        // The profile of the first `known` documents: a whole MFD cut short.
        std::vector<unsigned char> image;
        {
            std::FILE* f = std::fopen("whole.mfd", "rb");
            image.resize(Profiler::kMFDOffset + std::size_t(known) * kSectorsPerDocument * 256);
            const bool read = f && std::fread(image.data(), 1, image.size(), f) == image.size();
            if (f)
                std::fclose(f);
            std::FILE* out = std::fopen("first.mfd", "wb");
            if (!read || !out || std::fwrite(image.data(), 1, image.size(), out) != image.size()) {
                if (out)
                    std::fclose(out);
                state.SkipWithError("could not write the fixture");
                break;
            }
            std::fclose(out);
        }
        pc::OutputFile first;
        if (!first.open("first.mfd", why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        profiler.New(kSerie, kSerieMFD, &first);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const bool extended = profiler.Append(kSerie, kSerieMFD, &part);
        spent += std::chrono::steady_clock::now() - start;
        if (!extended) {
            state.SkipWithError("the profile was not extended");
            break;
        }
    }
    CheckGoal(state, spent);
    if (!profiler.Open(kSerie, kSerieMFD) || profiler.GetItems() != kStarts)
        state.SkipWithError("the profile does not hold every start sector");
    pc::install(nullptr);
}
BENCHMARK_CAPTURE(BM_AppendProfile, tmpfs, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AppendProfile, disk, 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
