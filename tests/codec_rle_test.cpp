// Run-length codec: exact encodings, the decoder's handling of pieces of input and output, and random
// streams encoded and decoded cut at random points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/rle.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes the way a sender of packages does: each Compress call gets a fresh output buffer of its own,
// with rleState saved around SetOutput (which clears it) so that the pending byte carries over. An
// empty list of pieces means one call for the whole stream.
Bytes Encode(const Bytes& data, unsigned int maxRLELength = 65535, std::vector<size_t> pieces = {}) {
    if (pieces.empty()) {
        pieces.push_back(data.size());
    }
    Bytes encoded;
    RLE rle;
    size_t at = 0;
    for (size_t i = 0; i <= pieces.size(); ++i) {
        const size_t n = i < pieces.size() ? pieces[i] : 0;
        Bytes buffer(std::min<size_t>(n * 5 / 2 + 8, 65535), 0xAA);
        const WORD state = rle.rleState;
        rle.SetOutput(buffer.data(), static_cast<unsigned int>(buffer.size()));
        rle.rleState = state;
        if (i < pieces.size()) {
            rle.Compress(data.data() + at, static_cast<unsigned int>(n), maxRLELength);
            at += n;
        } else {
            rle.CloseCompression();
            EXPECT_EQ(rle.rleState, 0);
        }
        EXPECT_LE(rle.outputIndex, buffer.size()) << "the codes of a piece must fit its buffer";
        encoded.insert(encoded.end(), buffer.begin(), buffer.begin() + rle.outputIndex);
    }
    return encoded;
}

// Decodes the way the package store does: every input piece gets a fresh output buffer of its own
// capacity, with rleState saved around SetOutput, and Decompress(true) is called until it says false.
struct PieceDecoder {
    RLE rle;
    Bytes decoded;
    int callsReturningTrue = 0;

    void Feed(const unsigned char* piece, unsigned int size, unsigned int capacity) {
        Bytes buffer(capacity);
        const WORD state = rle.rleState;
        rle.SetOutput(buffer.data(), capacity);
        rle.rleState = state;
        rle.StartDecompression(piece, size);
        while (rle.Decompress(true)) {
            ASSERT_LE(rle.outputIndex, capacity);
            decoded.insert(decoded.end(), buffer.begin(), buffer.begin() + rle.outputIndex);
            ++callsReturningTrue;
        }
    }
};

Bytes Decode(const Bytes& encoded, unsigned int capacity) {
    PieceDecoder decoder;
    decoder.Feed(encoded.data(), static_cast<unsigned int>(encoded.size()), capacity);
    EXPECT_EQ(decoder.rle.rleState, 0);
    return decoder.decoded;
}

Bytes Repeat(size_t count, unsigned char c) {
    return Bytes(count, c);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Independent whole-buffer reading of the format, which also checks the rules the encoder keeps:
// count byte 0xFF never written, no code for more than limit copies.
bool ReferenceDecode(const Bytes& in, size_t limit, Bytes* out) {
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] != 0xFE) {
            out->push_back(in[i++]);
            continue;
        }
        if (i + 1 >= in.size()) {
            return false;
        }
        size_t count;
        unsigned char c;
        if (in[i + 1] == 0xFE) {
            out->push_back(0xFE);
            i += 2;
            continue;
        } else if (in[i + 1] == 0x00) {
            if (i + 4 >= in.size()) {
                return false;
            }
            count = in[i + 2] + 256u * in[i + 3] + 1;
            c = in[i + 4];
            i += 5;
        } else {
            if (in[i + 1] == 0xFF || i + 2 >= in.size()) {
                return false;
            }
            count = in[i + 1] + 1u;
            c = in[i + 2];
            i += 3;
        }
        if (count > limit) {
            return false;
        }
        out->insert(out->end(), count, c);
    }
    return true;
}

TEST(RleEncode, ProducesTheExactCodes) {
    struct Case {
        const char* name;
        Bytes data;
        unsigned int maxRLELength;
        Bytes codes;
    };
    const std::vector<Case> cases = {
        {"run, plain, lone marker, plain",
         {0x41, 0x41, 0x41, 0x41, 0x42, 0xFE, 0x43},
         65535,
         {0xFE, 0x03, 0x41, 0x42, 0xFE, 0xFE, 0x43}},
        {"pair stays plain", {0x41, 0x41, 0x42}, 65535, {0x41, 0x41, 0x42}},
        {"run of markers", {0xFE, 0xFE}, 65535, {0xFE, 0x01, 0xFE}},
        {"300 bytes", Repeat(300, 0x30), 65535, {0xFE, 0x00, 0x2B, 0x01, 0x30}},
        {"254 bytes, largest 8-bit count", Repeat(254, 0x41), 65535, {0xFE, 0xFD, 0x41}},
        {"255 bytes need the 16-bit form", Repeat(255, 0x41), 65535, {0xFE, 0x00, 0xFE, 0x00, 0x41}},
        {"256 bytes never use count 0xFF", Repeat(256, 0x41), 65535, {0xFE, 0x00, 0xFF, 0x00, 0x41}},
        {"65537 bytes split at the largest code",
         Repeat(65537, 0x07),
         65535,
         {0xFE, 0x00, 0xFF, 0xFF, 0x07, 0x07}},
        {"literal stretch, then a pair",
         {0x41, 0x42, 0x43, 0x43, 0x44},
         65535,
         {0x41, 0x42, 0x43, 0x43, 0x44}},
        {"stretch ending in a run", {0x41, 0x42, 0x43, 0x43, 0x43}, 65535, {0x41, 0x42, 0xFE, 0x02, 0x43}},
        {"marker before a run", {0xFE, 0x41, 0x41, 0x41}, 65535, {0xFE, 0xFE, 0xFE, 0x02, 0x41}},
        {"cap of 2 further copies", Repeat(4, 0x41), 2, {0xFE, 0x00, 0x02, 0x00, 0x41, 0x41}},
        {"cap 0 still pairs", Repeat(3, 0x41), 0, {0xFE, 0x00, 0x01, 0x00, 0x41, 0x41}},
        {"empty stream", {}, 65535, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes codes = Encode(c.data, c.maxRLELength);
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(Decode(codes, 7), c.data);
    }
}

TEST(RleDecode, CountForms) {
    struct Case {
        Bytes codes;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {{0xFE, 0x00, 0x00, 0x00, 0x41}, {0x41}},
        {{0xFE, 0xFF, 0x41}, Repeat(256, 0x41)},
        {{0xFE, 0x01, 0xFE, 0x42}, {0xFE, 0xFE, 0x42}},
        {{0x10, 0xFE, 0xFE, 0x11}, {0x10, 0xFE, 0x11}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(c.codes, 4096), c.data);
        EXPECT_EQ(Decode(c.codes, 1), c.data);
    }
}

TEST(RleDecode, LargestRunComesOutInPiecesOfTheOutputSize) {
    const Bytes codes = {0xFE, 0x00, 0xFF, 0xFF, 0x41, 0x42};
    PieceDecoder decoder;
    decoder.Feed(codes.data(), static_cast<unsigned int>(codes.size()), 1000);
    EXPECT_EQ(decoder.decoded, Concat({Repeat(65536, 0x41), {0x42}}));
    // 65 full pieces, then 536 bytes of the run and the 0x42.
    EXPECT_EQ(decoder.callsReturningTrue, 66);
    EXPECT_EQ(decoder.rle.rleState, 0);
}

TEST(RleDecode, RunLargerThanTheOutputIsFinishedBeforeMoreInputIsRead) {
    const Bytes codes = {0xFE, 0x09, 0x41, 0x42};  // ten 0x41, then 0x42
    unsigned char out[4];
    RLE rle;
    rle.SetOutput(out, sizeof out);
    rle.StartDecompression(codes.data(), static_cast<unsigned int>(codes.size()));

    struct Step {
        Bytes piece;
        WORD inputIndexAfter;
    };
    const Step steps[] = {
        {Repeat(4, 0x41), 3},
        {Repeat(4, 0x41), 3},
        {{0x41, 0x41, 0x42}, 4},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(rle.Decompress(true));
        EXPECT_EQ(Bytes(out, out + rle.outputIndex), step.piece);
        EXPECT_EQ(rle.inputIndex, step.inputIndexAfter);
    }
    EXPECT_FALSE(rle.Decompress(true));
    EXPECT_EQ(rle.outputIndex, 3);  // false leaves outputIndex alone
}

TEST(RleDecode, PendingRunContinuesOnAnEmptyPieceAndAnEmptyPieceOtherwiseEndsAtOnce) {
    const Bytes codes = {0xFE, 0x05, 0x41};
    unsigned char out[4];
    RLE rle;
    rle.SetOutput(out, sizeof out);
    rle.StartDecompression(codes.data(), 3);
    ASSERT_TRUE(rle.Decompress(true));
    EXPECT_EQ(rle.rleState, RLE::kWritingRun);

    rle.StartDecompression(nullptr, 0);
    ASSERT_TRUE(rle.Decompress(true));
    EXPECT_EQ(Bytes(out, out + rle.outputIndex), Repeat(2, 0x41));
    EXPECT_EQ(rle.rleState, 0);
    EXPECT_FALSE(rle.Decompress(true));
}

TEST(RleDecode, CodeSplitAcrossPiecesWithStateKeptAroundSetOutput) {
    const Bytes pieces[] = {{0xFE}, {0x00, 0x2B}, {0x01}, {0x30}};
    PieceDecoder decoder;
    for (const Bytes& piece : pieces) {
        decoder.Feed(piece.data(), static_cast<unsigned int>(piece.size()),
                     2 * static_cast<unsigned int>(piece.size()));
    }
    EXPECT_EQ(decoder.decoded, Repeat(300, 0x30));

    // SetOutput alone clears the state, so the caller must put it back.
    RLE rle;
    unsigned char out[8];
    rle.SetOutput(out, sizeof out);
    rle.StartDecompression(pieces[0].data(), 1);
    EXPECT_TRUE(rle.Decompress(true));
    EXPECT_EQ(rle.rleState, RLE::kMarkerRead);
    rle.SetOutput(out, sizeof out);
    EXPECT_EQ(rle.rleState, 0);
}

TEST(RleDecode, NeverWritesPastTheOutput) {
    const Bytes codes = {0x41, 0xFE, 0x03, 0x42};
    unsigned char out[6];
    std::fill(std::begin(out), std::end(out), 0xEE);
    RLE rle;

    // No room at all: nothing is read or written, and the caller is told no progress is possible.
    rle.SetOutput(out, 0);
    rle.StartDecompression(codes.data(), 4);
    EXPECT_FALSE(rle.Decompress(true));
    EXPECT_EQ(rle.inputIndex, 0);
    EXPECT_EQ(out[0], 0xEE);

    // A full output that the caller does not clear.
    rle.SetOutput(out, 2);
    ASSERT_TRUE(rle.Decompress(false));
    EXPECT_EQ(rle.outputIndex, 2);
    EXPECT_FALSE(rle.Decompress(false));
    EXPECT_EQ(out[2], 0xEE);

    // Clearing makes room again and the stream goes on where it stopped.
    Bytes all(out, out + 2);
    while (rle.Decompress(true)) {
        all.insert(all.end(), out, out + rle.outputIndex);
    }
    EXPECT_EQ(all, (Bytes{0x41, 0x42, 0x42, 0x42, 0x42}));
    EXPECT_EQ(out[2], 0xEE);
}

TEST(RleEncode, OutputTooSmallIsCountedButNotWritten) {
    unsigned char out[4 + 2];
    std::fill(std::begin(out), std::end(out), 0xEE);
    const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    RLE rle;
    rle.SetOutput(out, 4);
    rle.Compress(data.data(), 6, 65535);
    rle.CloseCompression();
    EXPECT_EQ(rle.outputIndex, 6);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(out[4], 0xEE);
    EXPECT_EQ(out[5], 0xEE);
}

// Data with long and short runs, markers, plain stretches and pairs.
Bytes RandomStream(std::mt19937& rng, size_t length) {
    Bytes data;
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> byte(0, 255);
    while (data.size() < length) {
        const int k = kind(rng);
        if (k < 3) {
            data.push_back(static_cast<unsigned char>(byte(rng)));
        } else if (k < 5) {
            data.push_back(0xFE);
        } else if (k < 8) {
            data.insert(data.end(), std::uniform_int_distribution<size_t>(2, 300)(rng),
                        static_cast<unsigned char>(k == 7 ? 0xFE : byte(rng)));
        } else if (k == 8) {
            data.insert(data.end(), std::uniform_int_distribution<size_t>(250, 70000)(rng),
                        static_cast<unsigned char>(byte(rng) | 0x01));
        } else {
            const unsigned char c = static_cast<unsigned char>(byte(rng));
            data.push_back(c);
            data.push_back(c);
        }
    }
    data.resize(length);
    return data;
}

// Cut points for size bytes, each piece 0 to maxPiece long.
std::vector<size_t> RandomPieces(std::mt19937& rng, size_t size, size_t maxPiece) {
    std::vector<size_t> pieces;
    std::uniform_int_distribution<size_t> len(0, maxPiece);
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(len(rng), size - done);
        pieces.push_back(n);
        done += n;
    }
    return pieces;
}

TEST(RleRoundTrip, RandomStreamsCutAtRandomPoints) {
    std::mt19937 rng(20240105);
    const unsigned int limits[] = {0, 1, 2, 3, 253, 254, 255, 256, 4095, 65534, 65535};
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        const size_t length = std::uniform_int_distribution<size_t>(0, round % 10 == 0 ? 200000 : 5000)(rng);
        const Bytes data = RandomStream(rng, length);
        const unsigned int maxRLELength = limits[round % (sizeof limits / sizeof limits[0])];

        // One Compress call where the codes fit one output buffer, else calls of 20000 bytes.
        std::vector<size_t> chunks;
        for (size_t done = 0; data.size() > 20000 && done < data.size(); done += 20000) {
            chunks.push_back(std::min<size_t>(20000, data.size() - done));
        }
        const Bytes whole = Encode(data, maxRLELength, chunks);
        const size_t worstCase = maxRLELength >= 2 ? 2 * data.size() : (5 * data.size() + 1) / 2 + 1;
        EXPECT_LE(whole.size(), worstCase);

        Bytes reference;
        ASSERT_TRUE(ReferenceDecode(whole, std::max(maxRLELength, 1u) + 1, &reference));
        ASSERT_EQ(reference, data);

        // The same stream given to Compress in other pieces (some empty) encodes to the same bytes.
        ASSERT_EQ(Encode(data, maxRLELength, RandomPieces(rng, data.size(), 700)), whole);

        // Decoded from pieces of input cut anywhere, each into an output of random capacity.
        PieceDecoder decoder;
        std::uniform_int_distribution<unsigned int> capacity(1, 5000);
        size_t at = 0;
        for (size_t n : RandomPieces(rng, whole.size(), 300)) {
            decoder.Feed(whole.data() + at, static_cast<unsigned int>(n), capacity(rng));
            at += n;
        }
        EXPECT_EQ(decoder.rle.rleState, 0);
        ASSERT_EQ(decoder.decoded, data);
    }
}

TEST(RleRepetitions, CountsLeadingEqualBytesWithinTheSize) {
    const unsigned char data[] = {7, 7, 7, 8, 7};
    EXPECT_EQ(RLE::Repetitions(data, 7, 5), 3u);
    EXPECT_EQ(RLE::Repetitions(data, 7, 2), 2u);
    EXPECT_EQ(RLE::Repetitions(data, 8, 5), 0u);
    EXPECT_EQ(RLE::Repetitions(data, 7, 0), 0u);
}

}  // namespace
