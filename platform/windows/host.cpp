// The host contract (host_contract.h) on Windows: QueryPerformanceCounter, a high-resolution
// waitable timer (or timeBeginPeriod(1) where Windows has none) waited on together with the lines'
// events, the calendar of the C library, the memory status, and the names of the console's control
// events (end_signals.cpp).

#include <windows.h>
// After windows.h, whose types it uses.
#include <fcntl.h>
#include <io.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/host/clock.h"
#include "platform/host/common/device_names.h"
#include "platform/host/end_signals.h"
#include "platform/host/files.h"
#include "platform/host/host_lines.h"
#include "platform/host/process.h"
#include "platform/host/terminal.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace pc {
namespace host {

namespace {

// What an end request's detail is on this host: the console control event plus one, so that 0
// stays free.
constexpr int kCtrlC = CTRL_C_EVENT + 1;
constexpr int kCtrlBreak = CTRL_BREAK_EVENT + 1;
constexpr int kClose = CTRL_CLOSE_EVENT + 1;

// The one timer every wait runs on: high resolution where Windows has it; otherwise an ordinary
// one, with the system's tick brought down to 1 ms for the life of the process.
HANDLE waitTimer() {
    static HANDLE timer = [] {
        HANDLE t =
            CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (!t) {
            timeBeginPeriod(1);
            t = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        }
        return t;
    }();
    return timer;
}

// Arms the timer to fire `span` microseconds from now (Windows counts in 100 ns units; a
// negative due time is relative).
bool armTimer(HANDLE timer, Micros span) {
    LARGE_INTEGER due;
    due.QuadPart = -LONGLONG(span * 10);
    if (due.QuadPart == 0)
        due.QuadPart = -1;
    return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0;
}

// The end requests' wake-up (wakeWaits): an auto-reset event that every wait and sleep also
// watches, set once by the first request (from the console's handler thread too), consumed by the
// wait it ends. Made before main, so that no handler ever finds it half made.
const HANDLE g_endEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
HANDLE endEvent() {
    return g_endEvent;
}

DWORD millisecondsFor(Micros span) {
    const Micros ms = (span + 999) / 1000;
    return ms >= INFINITE ? INFINITE - 1 : DWORD(ms);
}

// Standard output carries the program's texts byte for byte, with the line ends they have
// ("\r\n" in most): the C library's text mode would put a "\r" before every "\n". Set before
// main runs, for every program of this host.
const bool g_binaryStdout = [] {
    _setmode(_fileno(stdout), _O_BINARY);
    return true;
}();

}  // namespace

Micros monotonicMicros() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const LONGLONG c = counter.QuadPart;
    // Whole seconds and the rest apart, so the product never overflows.
    return Micros(c / frequency) * 1000000 + Micros((c % frequency) * 1000000 / frequency);
}

void sleepFor(Micros span, const int*, int) {
    // A line gone is found by the look that follows: the sleep watches the end request alone.
    if (span == 0)
        return;
    HANDLE timer = waitTimer();
    HANDLE both[2] = {endEvent(), timer};
    if (timer && armTimer(timer, span)) {
        WaitForMultipleObjects(2, both, FALSE, INFINITE);
        return;
    }
    WaitForSingleObject(endEvent(), millisecondsFor(span));
}

void wakeWaits() {
    SetEvent(endEvent());
}

namespace {

// How an on-time wait ends on its deadline. Wine's server rounds its time-outs up to whole
// milliseconds and then wakes the process through a round trip, a Windows timer ends on its tick:
// a 10 ms wait ends a fraction of a millisecond late. So an on-time wait asks its timer for whole
// milliseconds only, ending g_latency (what such waits were measured to overrun, a running mean)
// before the deadline or earlier, and spends the rest awake, looking at its handles: never more
// than a millisecond and the latency.
constexpr Micros kMaxLatency = 2000;
Micros g_latency = 0;

void noteLatency(Micros asked, Micros took) {
    const Micros late = took > asked ? std::min(took - asked, kMaxLatency) : 0;
    g_latency = (g_latency * 7 + late) / 8;
}

// Waits for the handles (at least one; and the timer, when there is one) at most `span`; the
// index of the handle that ended the wait, or `count` when the span ran out.
DWORD waitHandles(const HANDLE* handles, int count, Micros span, bool onTime) {
    HANDLE timer = waitTimer();
    const Micros deadline = monotonicMicros() + span;
    for (;;) {
        const Micros now = monotonicMicros();
        if (now >= deadline)
            return DWORD(count);
        const Micros left = deadline - now;
        Micros ask = left;
        if (onTime)
            ask = left > g_latency ? (left - g_latency) / 1000 * 1000 : 0;
        if (ask == 0)
            break;
        HANDLE all[MAXIMUM_WAIT_OBJECTS];
        std::copy(handles, handles + count, all);
        DWORD result;
        if (timer && armTimer(timer, ask)) {
            all[count] = timer;
            // Not cancelled when a line woke the wait (cancelling would not unsignal a timer that
            // had just fired either): such a timer ends the next wait at once, which the machine,
            // finding its time not yet come, simply waits again.
            result = WaitForMultipleObjects(DWORD(count + 1), all, FALSE, INFINITE);
        } else {
            result = WaitForMultipleObjects(DWORD(count), all, FALSE, millisecondsFor(ask));
        }
        if (result < WAIT_OBJECT_0 + DWORD(count))
            return result - WAIT_OBJECT_0;
        if (!onTime)
            return DWORD(count);
        // A timer left signalled by an earlier wait ends this one at once: that says nothing of
        // the latency, and the wait goes on asleep.
        const Micros took = monotonicMicros() - now;
        if (took >= ask / 2)
            noteLatency(ask, took);
    }
    // The rest of the span: the handles are looked at, the processor given to others in between.
    for (;;) {
        const DWORD result = WaitForMultipleObjects(DWORD(count), handles, FALSE, 0);
        if (result < WAIT_OBJECT_0 + DWORD(count))
            return result - WAIT_OBJECT_0;
        if (monotonicMicros() >= deadline)
            return DWORD(count);
        SwitchToThread();
    }
}

}  // namespace

int waitReady(const int* waitables, int count, Micros span, bool* ready, bool onTime) {
    // The lines' events, the end request's after them, and room for the timer.
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    if (count > MAXIMUM_WAIT_OBJECTS - 2)
        count = MAXIMUM_WAIT_OBJECTS - 2;
    for (int i = 0; i < count; ++i) {
        handles[i] = HANDLE(std::intptr_t(waitables[i]));
        ready[i] = false;
    }
    handles[count] = endEvent();
    const DWORD first = waitHandles(handles, count + 1, span, onTime);
    if (first >= DWORD(count))
        return 0;
    // The first ready one woke the wait; the others that are ready too are seen at once.
    int readyCount = 0;
    for (int i = int(first); i < count; ++i)
        if (i == int(first) || WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) {
            ready[i] = true;
            ++readyCount;
        }
    return readyCount;
}

void localTime(std::time_t t, std::tm& out) {
    localtime_s(&out, &t);
}

void utcTime(std::time_t t, std::tm& out) {
    gmtime_s(&out, &t);
}

std::time_t fromUtc(std::tm& tm) {
    return _mkgmtime(&tm);
}

unsigned long freeMemory() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return ~0ul;
    // The physical memory still available, and what is left of the process's address space.
    unsigned long long available = status.ullAvailPhys;
    if (status.ullAvailVirtual < available)
        available = status.ullAvailVirtual;
    return available > ~0ul ? ~0ul : (unsigned long)available;
}

std::string defaultWiring(int com) {
    return "COM" + std::to_string(com);
}

bool namesDevice(const char* name) {
    return isWindowsDeviceName(name);
}

bool stderrTakesEraseSequence() {
    // Turned on here for the rest of the run; a console that refuses it gets plain carriage
    // returns.
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void openMissingStandardStreams() {
    const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    std::FILE* files[] = {stdin, stdout, stderr};
    for (int i = 0; i < 3; ++i) {
        const HANDLE h = GetStdHandle(streams[i]);
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            continue;
        const HANDLE null =
            CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (null != INVALID_HANDLE_VALUE)
            SetStdHandle(streams[i], null);
        // The C library's stream of a missing handle has no descriptor: it is given the null device.
        if (_fileno(files[i]) < 0)
            std::freopen("NUL", i == 0 ? "r" : "w", files[i]);
    }
}

const char* endRequestName(int detail) {
    switch (detail) {
        case kCtrlC:
            return "Ctrl-C";
        case kCtrlBreak:
            return "Ctrl-Break";
        case kClose:
            return "the console window closing";
        default:
            return "the system ending the session";
    }
}

}  // namespace host
}  // namespace pc
