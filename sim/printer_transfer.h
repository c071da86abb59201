// The state of a running transfer inside the simulated printer: the selected raw bytes, encoded
// a piece at a time into packages. Private to the printer's sources (printer.cpp,
// printer_transfer.cpp).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "sim/printer.h"

namespace sim {

// `text` in a field of `width` bytes, padded with spaces or cut.
inline void padded(std::vector<unsigned char>& out, const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(i < text.size() ? static_cast<unsigned char>(text[i]) : ' ');
    }
}

// A running transfer: the selected raw bytes, encoded a piece at a time into packages.
struct Printer::Transfer {
    Transfer(const Memories& memories, const Selection& selection) : reader(memories, selection) {
        rle.SetOutput(encoded, sizeof encoded);
    }

    // The data of the next package: the header package first, then up to 4096 encoded bytes.
    void produce() {
        if (index == 0) {
            data = header;
            last = false;
            return;
        }
        while (pending.size() - pendingAt < kPackageData && !closed) {
            unsigned char raw[kSectorSize];
            const std::size_t n = reader.read(raw, sizeof raw);
            if (n == 0) {
                rle.CloseCompression();
                closed = true;
            } else {
                rle.Compress(raw, static_cast<unsigned int>(n), 65535);
            }
            // Keep the encoder's stream going across a fresh output buffer.
            pending.insert(pending.end(), encoded, encoded + rle.outputIndex);
            const WORD state = rle.rleState;
            rle.SetOutput(encoded, sizeof encoded);
            rle.rleState = state;
        }
        const std::size_t size = std::min(kPackageData, pending.size() - pendingAt);
        data.assign(pending.begin() + static_cast<long>(pendingAt),
                    pending.begin() + static_cast<long>(pendingAt + size));
        pendingAt += size;
        if (pendingAt >= 65536) {
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(pendingAt));
            pendingAt = 0;
        }
        last = size < kPackageData;
    }

    std::size_t record = 0;  // index into m_transfers
    int number = 0;
    Memories::Reader reader;
    RLE rle;
    unsigned char encoded[4096];
    std::vector<unsigned char> pending;
    std::size_t pendingAt = 0;
    bool closed = false;

    std::vector<unsigned char> header;  // package 0's data
    long index = 0;                     // the package in hand
    std::vector<unsigned char> data;
    bool last = false;
    int tries = 0;          // sends of the package in hand
    int previousSends = 0;  // sends of the one before it

    Micros started = 0;               // the end of the command's answer
    Micros packageEnd = 0;            // when the last byte of the package in hand is on the wire
    std::vector<Micros> turnarounds;  // per package acknowledged
};

}  // namespace sim
