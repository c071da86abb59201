// The run-length codec on arbitrary input.
//
// Decoder: the input is cut into pieces and decoded into a small output buffer, the decoder state
// carried from piece to piece the way the package store carries it from package to package
// (rleState saved around SetOutput). The pieces together must give exactly what a one-shot
// reading of the code table gives, and no piece of output may exceed the buffer.
// Round trip: data built from the input is compressed in several calls with a chosen run cap,
// closed, and must decode to itself; compressing it in one call must give the same codes.
//
// Input: byte 0 chooses the mode and its sizes, the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/rle.h"

namespace {

typedef std::vector<unsigned char> Bytes;

void Check(bool condition) {
    if (!condition)
        std::abort();
}

// The code table read in one pass, with no buffer limits.
Bytes ReferenceDecode(const unsigned char* in, size_t size) {
    Bytes out;
    size_t i = 0;
    while (i < size) {
        unsigned char x = in[i++];
        if (x != 0xFE) {
            out.push_back(x);
            continue;
        }
        if (i == size)
            break;
        unsigned char n = in[i++];
        if (n == 0xFE) {
            out.push_back(0xFE);
            continue;
        }
        size_t count = n;
        if (n == 0x00) {
            if (i + 2 > size)
                break;
            count = in[i] + 256u * in[i + 1];
            i += 2;
        }
        if (i == size)
            break;
        out.insert(out.end(), count + 1, in[i++]);
    }
    return out;
}

// Decodes `in` cut into pieces of the lengths `cuts` gives (cycled), through an output buffer of
// `capacity` bytes.
Bytes PieceDecode(const unsigned char* in, size_t size, const Bytes& cuts, unsigned capacity) {
    RLE rle;
    Bytes buffer(capacity);
    Bytes out;
    size_t at = 0;
    size_t cut = 0;
    while (at < size) {
        size_t piece = cuts.empty() ? size : 1 + cuts[cut++ % cuts.size()];
        if (piece > size - at)
            piece = size - at;
        const WORD state = rle.rleState;
        rle.SetOutput(buffer.data(), capacity);
        rle.rleState = state;
        rle.StartDecompression(in + at, static_cast<unsigned>(piece));
        while (rle.Decompress(true)) {
            Check(rle.outputIndex <= capacity);
            out.insert(out.end(), buffer.begin(), buffer.begin() + rle.outputIndex);
        }
        at += piece;
    }
    // A run cut off by the end of the input is still delivered in full by further calls.
    while (rle.rleState == RLE::kWritingRun) {
        rle.StartDecompression(in, 0);
        Check(rle.Decompress(true));
        out.insert(out.end(), buffer.begin(), buffer.begin() + rle.outputIndex);
    }
    return out;
}

void FuzzDecoder(unsigned char mode, const unsigned char* data, size_t size) {
    // Up to 16 cut lengths from the front of the payload, then the code stream.
    size_t nCuts = mode & 0x0F;
    if (nCuts > size)
        nCuts = size;
    Bytes cuts(data, data + nCuts);
    data += nCuts;
    size -= nCuts;
    if (size > 1024)
        size = 1024;  // at most 1024 codes: the output stays below 14 MB
    static const unsigned kCapacities[] = {1, 2, 3, 7, 64, 255, 4096, 8192};
    const unsigned capacity = kCapacities[(mode >> 4) & 7];
    Check(PieceDecode(data, size, cuts, capacity) == ReferenceDecode(data, size));
}

Bytes Compress(const Bytes& in, const Bytes& cuts, unsigned maxRLELength) {
    RLE rle;
    // The worst case of the codec's contract, and room for what CloseCompression writes.
    Bytes out(in.size() * 3 + 16);
    rle.SetOutput(out.data(), static_cast<unsigned>(out.size()));
    size_t at = 0;
    size_t cut = 0;
    while (at < in.size()) {
        size_t piece = cuts.empty() ? in.size() : 1 + cuts[cut++ % cuts.size()];
        if (piece > in.size() - at)
            piece = in.size() - at;
        rle.Compress(in.data() + at, static_cast<unsigned>(piece), maxRLELength);
        at += piece;
    }
    rle.CloseCompression();
    Check(rle.outputIndex <= out.size());
    out.resize(rle.outputIndex);
    return out;
}

void FuzzRoundTrip(unsigned char mode, const unsigned char* data, size_t size) {
    static const unsigned kCaps[] = {0, 1, 2, 3, 254, 255, 256, 65535};
    const unsigned maxRLELength = kCaps[mode & 7];
    size_t nCuts = (mode >> 3) & 0x07;
    if (nCuts > size)
        nCuts = size;
    Bytes cuts(data, data + nCuts);
    data += nCuts;
    size -= nCuts;
    // Pairs (byte, count) make long runs reachable; the 16-bit outputIndex bounds the encoding.
    Bytes plain;
    if (mode & 0x40) {
        for (size_t i = 0; i + 1 < size && plain.size() < 20000; i += 2)
            plain.insert(plain.end(), 1 + data[i + 1] * 8u, data[i]);
    } else {
        plain.assign(data, data + (size > 20000 ? 20000 : size));
    }
    const Bytes codes = Compress(plain, cuts, maxRLELength);
    Check(codes == Compress(plain, Bytes(), maxRLELength));
    Check(ReferenceDecode(codes.data(), codes.size()) == plain);
    Check(PieceDecode(codes.data(), codes.size(), cuts, 4096) == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const unsigned char mode = data[0];
    if (mode & 0x80)
        FuzzRoundTrip(mode, data + 1, size - 1);
    else
        FuzzDecoder(mode, data + 1, size - 1);
    return 0;
}
