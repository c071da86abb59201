// Requests to end the run (end_requests.h).
#include "platform/host/common/end_requests.h"

#include <csignal>
#include <cstdio>

#include "platform/host/clock.h"
#include "platform/host/common/messages.h"

namespace pc {

namespace {

// 0: none; 1: pending; 2: served. Written by signal handlers, hence sig_atomic_t.
volatile sig_atomic_t g_state = 0;
volatile sig_atomic_t g_cause = 0;
volatile sig_atomic_t g_detail = 0;
bool g_ending = false;
EndHandler g_handler = nullptr;
char g_line[512] = "";  // the line of a request made with one

}  // namespace

void requestEnd(EndCause cause, int detail) {
    if (g_state != 0)
        return;
    g_cause = sig_atomic_t(cause);
    g_detail = detail;
    g_state = 1;
    // A program asleep in a wait acts on it now, not when the wait would have ended.
    host::wakeWaits();
}

void requestEnd(EndCause cause, int detail, const char* line) {
    if (g_state != 0)
        return;
    if (!g_handler) {
        message("%s", line);
    } else {
        std::snprintf(g_line, sizeof g_line, "%s", line);
    }
    requestEnd(cause, detail);
}

const char* endLine() {
    return g_line;
}

void setEndHandler(EndHandler handler) {
    g_handler = handler;
}

void serveEndRequest() {
    if (g_state != 1 || !g_handler || g_ending)
        return;
    g_state = 2;
    g_handler(EndCause(g_cause), int(g_detail));
}

bool endRequested() {
    return g_state != 0;
}

void beginEnding() {
    g_ending = true;
}

}  // namespace pc
