// Throughput of the codec on package-sized and large blocks, with memcpy of the same sizes as the
// reference: CalcCRC16, run-length decoding of literal-heavy and run-heavy streams, and encoding of
// a long run under a small cap.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/crc.h"
#include "codec/rle.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr size_t kPackage = 4096;
constexpr size_t kLarge = 1 << 20;

Bytes RandomBytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes data(size);
    for (auto& b : data) {
        b = static_cast<unsigned char>(rng());
    }
    return data;
}

// Encoded streams of exactly `size` bytes. Literal-heavy: random bytes (a 0xFE now and then, which
// becomes FE FE, and the odd short run). Run-heavy: runs of 20 to 400 bytes, so most codes expand.
Bytes LiteralHeavy(size_t size) {
    Bytes codes = RandomBytes(size, 1);
    for (size_t i = 0; i < size; ++i) {
        if (codes[i] == 0xFE) {
            if (i + 1 < size) {
                codes[++i] = 0xFE;
            } else {
                codes[i] = 0x00;
            }
        }
    }
    return codes;
}

Bytes RunHeavy(size_t size) {
    std::mt19937 rng(2);
    Bytes codes;
    while (codes.size() + 5 <= size) {
        const unsigned count = 19 + rng() % 381;
        const unsigned char c = static_cast<unsigned char>(rng());
        if (count <= 253) {
            codes.insert(codes.end(), {0xFE, static_cast<unsigned char>(count), c});
        } else {
            codes.insert(codes.end(), {0xFE, 0x00, static_cast<unsigned char>(count & 0xFF),
                                       static_cast<unsigned char>(count >> 8), c});
        }
    }
    codes.resize(size, 0x41);
    return codes;
}

// Decodes `codes` as the package store does: pieces of at most 4096 input bytes into an output of
// twice the piece size, Decompress(true) until false. Reports encoded bytes per second, and the decoded
// bytes per second as a counter.
void DecodeStream(benchmark::State& state, const Bytes& codes) {
    Bytes out(2 * kPackage);
    RLE rle;
    size_t produced = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < codes.size(); at += kPackage) {
            const size_t n = std::min(kPackage, codes.size() - at);
            const WORD saved = rle.rleState;
            rle.SetOutput(out.data(), static_cast<unsigned int>(2 * n));
            rle.rleState = saved;
            rle.StartDecompression(codes.data() + at, static_cast<unsigned int>(n));
            while (rle.Decompress(true)) {
                produced += rle.outputIndex;
                benchmark::DoNotOptimize(out.data());
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * codes.size()));
    state.counters["decoded_bytes_per_second"] =
        benchmark::Counter(static_cast<double>(produced), benchmark::Counter::kIsRate);
}

void BM_CalcCRC16(benchmark::State& state) {
    const Bytes data = RandomBytes(static_cast<size_t>(state.range(0)), 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CCRC::CalcCRC16(data.data(), static_cast<unsigned int>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CalcCRC16)->Arg(kPackage)->Arg(kLarge);

void BM_DecodeLiteralHeavy(benchmark::State& state) {
    DecodeStream(state, LiteralHeavy(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_DecodeLiteralHeavy)->Arg(kPackage)->Arg(kLarge);

void BM_DecodeRunHeavy(benchmark::State& state) {
    DecodeStream(state, RunHeavy(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_DecodeRunHeavy)->Arg(kPackage)->Arg(kLarge);

// Encoding one long run of equal bytes under a small cap of further copies (3): one code per four
// bytes. The cost per byte must not grow with the run's length (compare the two sizes).
void BM_EncodeLongRunSmallCap(benchmark::State& state) {
    const Bytes data(static_cast<size_t>(state.range(0)), 0x41);
    Bytes out(2 * data.size());
    for (auto _ : state) {
        RLE rle;
        rle.SetOutput(out.data(), static_cast<unsigned int>(out.size()));
        rle.Compress(data.data(), static_cast<unsigned int>(data.size()), 3);
        rle.CloseCompression();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_EncodeLongRunSmallCap)->Arg(10000)->Arg(40000);

void BM_Memcpy(benchmark::State& state) {
    // Source and destination in one block, 2048 bytes apart modulo 4096: two separate 4096-byte
    // allocations land 16 bytes apart modulo 4096, and the false load/store dependence that gives
    // makes memcpy several times slower than usual, which would flatter everything compared to it.
    const size_t size = static_cast<size_t>(state.range(0));
    Bytes block = RandomBytes(2 * size + 4096, 4);
    unsigned char* from = block.data();
    unsigned char* to = block.data() + size + 2048;
    for (auto _ : state) {
        std::memcpy(to, from, size);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Memcpy)->Arg(kPackage)->Arg(kLarge);

}  // namespace

BENCHMARK_MAIN();
