// How long ecfsim's serving loop may sleep in poll() before the printer has something to do.
//
// The wait runs from one reading of the clock to the printer's next deadline or output. Two
// readings (one to compare, one to subtract) would let the clock pass the deadline in between, and
// the unsigned difference would wrap to a huge wait, cut only by the cap: the loop would then
// sleep the cap in the middle of a package.
#ifndef SIM_SERVE_WAIT_H
#define SIM_SERVE_WAIT_H

#include <algorithm>

#include "sim/printer.h"

namespace sim {

// The poll() timeout in milliseconds (rounded up, at most `capMs`) until `next`, by the clock
// `now`, read once; 0 when `next` is due, `capMs` when nothing is scheduled (kNever).
template <typename Clock>
int serveWaitMs(Micros next, Clock&& now, int capMs) {
    if (next == kNever)
        return capMs;
    const Micros t = now();
    const Micros wait = next > t ? next - t : 0;
    return static_cast<int>(std::min<Micros>((wait + 999) / 1000, Micros(capMs)));
}

// The time that bytes read at `readAt` are given to the printer, `lookedAt` being when the loop
// last read the clock before it waited for them and `due` the printer's next deadline then. Where
// a deadline passed while the loop was waiting and the bytes were found only after it (ecfsim was
// held up: a host that gives its process no time for a while), they may well have come before it,
// as the other end sent them: they count as having come just before the deadline, so that ecfsim's
// own hold-up never makes a frame look broken or a control package look late. Otherwise they came
// when read.
inline Micros inputStamp(Micros readAt, Micros lookedAt, Micros due) {
    return due != kNever && due > lookedAt && due <= readAt ? due - 1 : readAt;
}

}  // namespace sim

#endif
