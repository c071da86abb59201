// The pass over a download file at the run's end (profile/integrity.h): a file of the MF and a
// 64 MiB MFD part, every sector written and sealed with its CRC, read from the page cache.
//
//   BM_IntegrityPass/scan:1/digest:1   the CRC of every sector and the SHA-256 in one pass, as a
//                                      run on a terminal or with TAVRIN_REPORT does
//   BM_IntegrityPass/scan:1/digest:0   the CRCs alone, as a run off a terminal does
//   BM_IntegrityPass/scan:0/digest:1   the digest alone (the MF download)
// Each reports MiB_per_s and the goal's margin: the whole 64 MiB MFD must be scanned in under
// 0.5 s (goal_s is 0.5; s_per_file is the measured time per file).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "profile/integrity.h"

namespace {

const std::size_t kMf = 524288;
const std::size_t kMfd = 64u << 20;

// Made once, removed at exit.
const std::string& File() {
    static std::string path;
    if (path.empty()) {
        char dir[] = "/tmp/tavrin_integrity_bench_XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        path = std::string(dir) + "/whole.mfd";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::vector<unsigned char> piece(1 << 20, 0xFF);
        std::fwrite(piece.data(), 1, kMf, f);
        for (std::size_t done = 0; done < kMfd; done += piece.size()) {
            for (std::size_t at = 0; at < piece.size(); at += 256) {
                for (std::size_t i = 0; i < 254; ++i)
                    piece[at + i] = (unsigned char)((done + at) / 256 * 31 + i * 7);
                const WORD crc = CCRC::CalcCRC16(&piece[at], 254);
                piece[at + 254] = (unsigned char)crc;
                piece[at + 255] = (unsigned char)(crc >> 8);
            }
            std::fwrite(piece.data(), 1, piece.size(), f);
        }
        std::fclose(f);
        std::atexit([] {
            std::remove(path.c_str());
            rmdir(path.substr(0, path.rfind('/')).c_str());
        });
    }
    return path;
}

void BM_IntegrityPass(benchmark::State& state) {
    const bool bScan = state.range(0) != 0, bDigest = state.range(1) != 0;
    const std::string& path = File();
    ReadFileFacts(path.c_str(), bScan, bDigest);  // into the page cache
    for (auto _ : state) {
        FileFacts facts = ReadFileFacts(path.c_str(), bScan, bDigest);
        if (!facts.bRead || (bScan && (facts.nSectors != kMfd / 256 || facts.nBad != 0)))
            state.SkipWithError("the file was not read as made");
        benchmark::DoNotOptimize(facts);
    }
    const double bytes = double(kMf + kMfd);
    state.SetBytesProcessed(int64_t(bytes * double(state.iterations())));
    state.counters["s_per_file"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["goal_s"] = 0.5;
}
BENCHMARK(BM_IntegrityPass)
    ->ArgNames({"scan", "digest"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
