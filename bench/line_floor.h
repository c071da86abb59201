// The floor of a download's time on the line, rebuilt from what went over the wire (the printer's
// log), for the benchmarks that compare a download's duration with it:
//   - each command frame of F bytes: the driver pauses 10 ms before its first byte and after
//     every byte, 10 * (F + 1) ms; the answer of A bytes follows the frame's last byte after the
//     printer's answer latency, at 9600 baud; the exchange lasts until both are over;
//   - after a download command's answer, the printer's pause before package 0 (switch pause);
//   - every data package sent, SIZE + 6 bytes at 115200 baud (10 bits per byte);
//   - every control package, 60 ms: five bytes, a 10 ms pause before the first and after each;
//   - the 6 s the reception waits after the last package of each transfer.
// The printer sends the next package as soon as the last byte of the control package reaches it,
// while the driver is still in its pause after that byte; so on the critical path a control
// package costs 50 ms and one character time, and the full 60 ms only for the last package of a
// transfer, which the closing wait follows. `overlap` is the floor counted that way.
#ifndef BENCH_LINE_FLOOR_H
#define BENCH_LINE_FLOOR_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/description.h"

namespace bench {

// What went over the wire, from the printer's log: one exchange per command frame.
struct Exchange {
    std::size_t frameBytes = 0;
    std::size_t answerBytes = 0;
    long packages = 0;
    std::uint64_t packageBytes = 0;  // SIZE + 6 for each package sent
    long controls = 0;
};

struct Floors {
    double ceiling = 0;  // seconds
    double overlap = 0;
};

inline Floors FloorsOf(const std::vector<Exchange>& exchanges, const sim::Timing& timing) {
    const double slow = 10.0 / 9600, fast = 10.0 / 115200;  // seconds per character
    const double latency = timing.answerLatencyMs / 1000.0, switchPause = timing.switchPauseMs / 1000.0;
    Floors f;
    for (const Exchange& e : exchanges) {
        const double send = 0.010 * double(e.frameBytes + 1);
        const double answerEnd = 0.010 * double(e.frameBytes) + slow + latency + slow * double(e.answerBytes);
        if (e.packages == 0) {
            f.ceiling += std::max(send, answerEnd);
            f.overlap += std::max(send, answerEnd);
            continue;
        }
        const double common = answerEnd + switchPause + fast * double(e.packageBytes) + 6.0;
        f.ceiling += common + 0.060 * double(e.controls);
        f.overlap += common + (0.050 + fast) * double(e.controls - 1) + 0.060;
    }
    return f;
}

}  // namespace bench

#endif
