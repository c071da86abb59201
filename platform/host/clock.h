// The host's clock: its monotonic time, its sleep and its wait for the lines, and the calendar.
// The emulated PC's real clock runs on it. Everything here is called on the program's one thread,
// except wakeWaits(), which an end request may call from a signal handler or a console handler
// thread (end_requests.h).
//
// A line's waitable (Line::descriptor()) is what the host waits on: a descriptor on POSIX, an
// event handle on Windows (a kernel handle fits in 32 bits, so it travels as an int). The machine
// computes when a wait must end; the host only waits.
#ifndef PLATFORM_HOST_CLOCK_H
#define PLATFORM_HOST_CLOCK_H

#include <ctime>

#include "platform/host/line.h"

namespace pc {
namespace host {

// The host's monotonic clock in microseconds, from an origin of its own.
Micros monotonicMicros();

// Sleeps `span` microseconds without waking for received bytes. It ends early for a request to end
// the run (wakeWaits) and, where the host can tell it without waking for data (POSIX: a hangup or
// an error on a descriptor), when one of the `count` waitables' lines is gone.
void sleepFor(Micros span, const int* waitables = nullptr, int count = 0);

// Waits at most `span` microseconds for one of the `count` waitables to become ready. Returns
// the number that are ready, each marked in `ready` (0: the span ran out, or the run was asked to
// end). With `onTime` the span's end is a time the program asked for (a pause between the bytes of
// a command): a host whose timers end late may spend the last part of it awake, so the wait ends
// when asked.
int waitReady(const int* waitables, int count, Micros span, bool* ready, bool onTime = false);

// The run was asked to end (end_requests.h): the wait or sleep in progress ends at once, or the
// next one if none is. One request wakes one wait. Async-signal-safe, and safe from any thread.
void wakeWaits();

// The broken-down local time and UTC time of `t`, and the time_t of a broken-down UTC time.
void localTime(std::time_t t, std::tm& out);
void utcTime(std::time_t t, std::tm& out);
std::time_t fromUtc(std::tm& tm);

}  // namespace host
}  // namespace pc

#endif
