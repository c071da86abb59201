// What the emulated PC and the program need from the host they run on, and nothing more: the
// real clock and its wait, the calendar, the memory left, the default wiring of the COM ports,
// whether the terminal takes the erase sequence, and the names of the
// requests to end a run from outside. One implementation per host, chosen by CMake: platform/posix/ and
// platform/windows/. Everything here is called on the program's one thread, except that an end
// request may come from a signal handler or a console handler thread (run_end.h).
//
// A line's waitable (Line::descriptor()) is what the host waits on: a descriptor on POSIX, an
// event handle on Windows (a kernel handle fits in 32 bits, so it travels as an int). The machine
// computes when a wait must end; the host only waits.
#ifndef PLATFORM_HOST_H
#define PLATFORM_HOST_H

#include <ctime>
#include <string>

#include "platform/host/line.h"

namespace pc {
namespace host {

// Any standard stream (input, output, error) that the process was started without is opened on
// the host's null device, so that no file the program opens later takes its place (POSIX: a
// closed descriptor 0, 1 or 2; Windows: a missing standard handle, which is treated as a discarded
// stream). Called before any file is opened.
void openMissingStandardStreams();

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

// The run was asked to end (run_end.h): the wait or sleep in progress ends at once, or the next one
// if none is. One request wakes one wait. Async-signal-safe, and safe from any thread.
void wakeWaits();

// The broken-down local time and UTC time of `t`, and the time_t of a broken-down UTC time.
void localTime(std::time_t t, std::tm& out);
void utcTime(std::time_t t, std::tm& out);
std::time_t fromUtc(std::tm& tm);

// What the host lets this process still allocate, in bytes.
unsigned long freeMemory();

// The wiring of COM port `com` (1..4) when its TAVRIN_COMn is unset: the PC's own port as the
// host names it.
std::string defaultWiring(int com);

// True when `name` is one of the host's device names, which are refused as output files (on
// POSIX none: a device node is refused by the output file's own test).
bool namesDevice(const char* name);

// True when the terminal on stderr (terminal.h) takes the VT sequence that erases to the end of
// the line (POSIX terminals; Windows consoles that VT processing could be turned on for).
bool stderrTakesEraseSequence();

// The name of what a Signal end request's detail (run_end.h, installEndSignals) stands for: "SIGINT",
// "Ctrl-Break" ...
const char* endRequestName(int detail);

}  // namespace host
}  // namespace pc

#endif
