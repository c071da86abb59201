// The console events that end a run, on Windows (end_signals.h): Ctrl-C,
// Ctrl-Break, the console window closing, the user logging off and the system shutting down.
#include "platform/host/end_signals.h"

#include <windows.h>

#include "platform/host/common/end_requests.h"

namespace pc {

namespace {

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The handler runs on a thread of its own. Every event asks the program's thread to
            // end the run; the first request wins, and one made while the run ends only finds it
            // already made, so the result file is written and the port put back in any case. The
            // detail is the event plus one, so that 0 stays free (end_signals.h, endRequestName).
            requestEnd(EndCause::Signal, int(event) + 1);
            if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
                // The system ends the process when this handler returns: give the program's
                // thread the time to write TAVRIN.RET and restore the port (it ends the process
                // itself well before Windows' own limit of 5 s).
                Sleep(4000);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void installEndSignals() {
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace pc
