/*
 * Run-length coding of byte streams in both directions, with the state kept between calls so that
 * input and output can come in pieces of unrelated size. Plain bytes stand for themselves; kMarker
 * opens a code: doubled it is one literal marker, otherwise a count of further copies and the byte
 * follow. SetOutput comes first; then StartDecompression and Decompress are called repeatedly, or
 * Compress for each piece and CloseCompression once at the end. Both directions share rleState,
 * lastChar, rep and the output fields, so one object handles one stream at a time.
 */
#include "codec/rle.h"

#include <cstring>

namespace {

constexpr unsigned int kMaxCount = 0xFFFF;

// Sizes and indexes are held in 16 bits. A larger size is cut to 65535, not wrapped: 65536 would
// otherwise become 0.
WORD Clamp16(unsigned int value) {
    return static_cast<WORD>(value > kMaxCount ? kMaxCount : value);
}

}  // namespace

RLE::RLE()
    : output(nullptr),
      outputIndex(0),
      rleState(kBetweenCodes),
      lastChar(0),
      rep(0),
      input(nullptr),
      inputSize(0),
      inputIndex(0),
      outputSize(0) {}

// Also drops a half-read code, so a new stream must start here, while a mere continuation must not
// call it.
void RLE::SetOutput(unsigned char* ptrOut, unsigned int size) {
    output = ptrOut;
    outputIndex = 0;
    outputSize = Clamp16(size);
    rleState = kBetweenCodes;
}

// Leaves rleState, rep and lastChar alone: a code split between two input blocks goes on with the
// first byte of the new one.
void RLE::StartDecompression(const unsigned char* bufIn, unsigned int readSize) {
    input = bufIn;
    inputSize = Clamp16(readSize);
    inputIndex = 0;
}

unsigned int RLE::Repetitions(const unsigned char* ptr, unsigned char c, unsigned int size) {
    unsigned int count = 0;
    while (count < size && ptr[count] == c) {
        ++count;
    }
    return count;
}

// Returns true after working until the input is used up or the output is full, false when it could
// do nothing. An unfinished run needs no input, so the caller must go on calling after the last
// input byte until false comes back. With clrOutput false, new bytes are appended at outputIndex.
bool RLE::Decompress(bool clrOutput) {
    if (inputIndex >= inputSize && rleState != kWritingRun) {
        return false;
    }
    if (clrOutput) {
        outputIndex = 0;
    }
    if (outputIndex >= outputSize) {
        return false;
    }

    for (;;) {
        switch (rleState) {
            case kMarkerRead: {
                const unsigned char x = input[inputIndex++];
                if (x == 0x00) {
                    rleState = kCountLow;
                } else if (x == kMarker) {
                    output[outputIndex++] = kMarker;
                    rleState = kBetweenCodes;
                } else {
                    // Short code: the count excludes the byte itself, so marker, 5, A gives six
                    // A's.
                    rep = x;
                    rleState = kRunByte;
                }
                break;
            }
            case kCountLow:
                rep = input[inputIndex++];
                rleState = kCountHigh;
                break;
            case kCountHigh:
                rep = static_cast<WORD>(rep + 256u * input[inputIndex++]);
                rleState = kRunByte;
                break;
            case kRunByte:
                lastChar = input[inputIndex++];
                output[outputIndex++] = lastChar;
                rleState = kWritingRun;
                // The first byte took the last free place; kWritingRun remains set, and the next
                // call writes the copies.
                if (outputIndex >= outputSize) {
                    break;
                }
                [[fallthrough]];
            case kWritingRun: {
                const unsigned int freeSpace = outputSize - outputIndex;
                if (rep <= freeSpace) {
                    std::memset(output + outputIndex, lastChar, rep);
                    outputIndex = static_cast<WORD>(outputIndex + rep);
                    rep = 0;
                    rleState = kBetweenCodes;
                } else {
                    std::memset(output + outputIndex, lastChar, freeSpace);
                    outputIndex = outputSize;
                    // What did not fit stays in rep: with 10 copies due and 4 places free, 6 are
                    // left for the next call.
                    rep = static_cast<WORD>(rep - freeSpace);
                    return true;
                }
                break;
            }
            default: {
                // Between codes: copy the stretch of plain bytes up to the next marker as one block.
                // (Any unknown state value acts as this one.)
                rleState = kBetweenCodes;
                const unsigned int available = inputSize - inputIndex;
                const unsigned int room = outputSize - outputIndex;
                // Bounding the search by the free space too means that a marker found leaves at
                // least one output place, which kMarkerRead needs for a literal marker.
                const unsigned int span = available < room ? available : room;
                const unsigned char* from = input + inputIndex;
                const void* marker = std::memchr(from, kMarker, span);
                const unsigned int plain =
                    marker ? static_cast<unsigned int>(static_cast<const unsigned char*>(marker) - from)
                           : span;
                std::memcpy(output + outputIndex, from, plain);
                outputIndex = static_cast<WORD>(outputIndex + plain);
                inputIndex = static_cast<WORD>(inputIndex + plain);
                if (marker) {
                    ++inputIndex;
                    rleState = kMarkerRead;
                }
                break;
            }
        }
        if (inputIndex >= inputSize) {
            return true;
        }
        if (outputIndex >= outputSize) {
            return true;
        }
    }
}

// Past the end of the output nothing is stored, but outputIndex counts on up to 65535, so an index
// above outputSize shows that the result did not fit.
void RLE::Put(unsigned char byte) {
    if (outputIndex < outputSize) {
        output[outputIndex] = byte;
    }
    if (outputIndex < kMaxCount) {
        ++outputIndex;
    }
}

void RLE::Put(const unsigned char* bytes, unsigned int count) {
    if (outputIndex < outputSize) {
        const unsigned int room = outputSize - outputIndex;
        std::memcpy(output + outputIndex, bytes, count < room ? count : room);
    }
    outputIndex = Clamp16(outputIndex + count);
}

// Writes the pending byte lastChar with its rep further copies.
void RLE::PutPending() {
    if (lastChar == kMarker && rep == 0) {
        const unsigned char code[] = {kMarker, kMarker};
        Put(code, 2);
    } else if (lastChar != kMarker && rep <= 1) {
        // One or two equal plain bytes are shorter written out than as a three-byte code.
        const unsigned char code[] = {lastChar, lastChar};
        Put(code, rep + 1u);
    } else if (rep <= 253) {
        const unsigned char code[] = {kMarker, static_cast<unsigned char>(rep), lastChar};
        Put(code, 3);
    } else {
        // Long form, count low byte first: rep 300 is 0x012C and goes out as 0x2C, 0x01, which
        // Decompress rebuilds as 44 + 256.
        const unsigned char code[] = {kMarker, 0x00, static_cast<unsigned char>(rep & 0xFF),
                                      static_cast<unsigned char>(rep >> 8), lastChar};
        Put(code, 5);
    }
}

// Holds back the last byte and its repeats, since the next piece may continue the run.
// maxRLELength limits the further copies per code, not the run's total length.
void RLE::Compress(const unsigned char* ptr, unsigned int size, unsigned int maxRLELength) {
    const unsigned int maxRep = maxRLELength > kMaxCount ? kMaxCount : maxRLELength;
    unsigned int i = 0;
    if (rleState == kNothingPending) {
        if (size == 0) {
            return;
        }
        lastChar = ptr[0];
        rep = 0;
        rleState = kBytePending;
        i = 1;
    }
    while (i < size) {
        const unsigned char c = ptr[i];
        if (c == lastChar) {
            // Extend the run, at most up to maxRep further copies.
            unsigned int count = rep + 1u;
            ++i;
            if (count < maxRep) {
                // Scan no further than this code can take: a long run under a small cap is met
                // again by the next code, and rescanning all of it each time is quadratic.
                const unsigned int allowed = maxRep - count;
                const unsigned int left = size - i;
                const unsigned int taken = Repetitions(ptr + i, c, left < allowed ? left : allowed);
                count += taken;
                i += taken;
            }
            rep = static_cast<WORD>(count);
            if (count >= maxRep) {
                // A full run goes out at once, in the long form even for a small count. With a cap
                // of 3, six A's give a code for four, and the remaining two stay pending.
                const unsigned char code[] = {kMarker, 0x00, static_cast<unsigned char>(rep & 0xFF),
                                              static_cast<unsigned char>(rep >> 8), c};
                Put(code, 5);
                rep = 0;
                if (i < size) {
                    lastChar = ptr[i++];
                } else {
                    // Without this, the byte just written would count as pending and go out again.
                    rleState = kNothingPending;
                }
            }
            continue;
        }

        const bool pendingWasPlain = lastChar != kMarker && rep <= 1;
        PutPending();
        rep = 0;
        if (pendingWasPlain && c != kMarker) {
            // Literal stretch: from c on, the bytes that are neither a marker nor equal to the one
            // before them go out verbatim as one block, except the last, which stays pending because
            // it may begin a run.
            unsigned int end = i;
            // For A B C C with A pending, end stops at the first C: B is written, C stays pending
            // and the second C extends it.
            while (end + 1 < size && ptr[end + 1] != kMarker && ptr[end + 1] != ptr[end]) {
                ++end;
            }
            Put(ptr + i, end - i);
            lastChar = ptr[end];
            i = end + 1;
        } else {
            lastChar = c;
            ++i;
        }
    }
}

// Feeding a byte that differs from lastChar (255 wraps to 0) forces the pending run out. That
// extra byte merely becomes pending and is then discarded; with nothing pending, nothing is
// written.
void RLE::CloseCompression() {
    const unsigned char different = static_cast<unsigned char>(lastChar + 1);
    Compress(&different, 1, kMaxCount);
    rleState = kNothingPending;
}
