// What ends a run from outside the program's own course.
//
// A host device that is lost (a USB adapter pulled out) or a request to end from the host
// (end_signals.h) cannot end the run where it is noticed: inside a signal handler nothing but a
// flag may be touched, and a line that goes dead is deep inside a port access. Each is recorded
// here as a request, and the program's handler acts on it when the machine next delivers (after
// every port access, clock reading and step of a wait), on the program's own stack:
//
//   None --requestEnd(cause)--> Pending --serveEndRequest()--> Served (the handler was called)
//
// The first request wins; later ones, and requests once served, are ignored, so the handler runs
// at most once and never while the process is already ending. Once the run has begun to end
// (beginEnding), a request only sets the flag: nothing serves it, so nothing cuts short the
// writing of the result file or the restoring of the device.
//
// Requests are also served at safe points outside the machine's delivery: the steps of a profile
// rebuild, before each work-file rewrite, and once the port checks are done (port_checks.h).
#ifndef PLATFORM_END_REQUESTS_H
#define PLATFORM_END_REQUESTS_H

namespace pc {

enum class EndCause {
    LineLost,     // detail: the COM port number (1..4), 0 when not known
    Signal,       // detail: the host's number of the request (end_signals.h)
    PortRefused,  // detail: 0; a check of the open port found it may not be used (port_checks.h)
};

// Records a request to end the run. Async-signal-safe.
void requestEnd(EndCause cause, int detail);
// The same, from the program's own course, with the line that says what happened (a device lost):
// the handler prints it, completed with how the run ends (endLine()); without a handler it is
// printed at once through message() (messages.h).
void requestEnd(EndCause cause, int detail, const char* line);
// The line of the request that was made, "" when it came without one.
const char* endLine();

// Acts on a request once: called with the cause and its detail. Typically ends the process.
typedef void (*EndHandler)(EndCause cause, int detail);
void setEndHandler(EndHandler handler);

// Calls the handler when a request is pending and none has been served yet. Without a handler a
// request stays pending (tests that drive lines without a program see no change).
void serveEndRequest();

// True once a request has been made.
bool endRequested();

// The run is ending: from now on requests are recorded but never served.
void beginEnding();

}  // namespace pc

#endif
