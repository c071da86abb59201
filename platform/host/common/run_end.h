// What ends a run from outside the program's own course, and where the platform's messages go.
//
// A host device that is lost (a USB adapter pulled out) or a termination signal cannot end the run
// where it is noticed: inside a signal handler nothing but a flag may be touched, and a line that
// goes dead is deep inside a port access. Each is recorded here as a request, and the program's
// handler acts on it when the machine next delivers (after every port access, clock reading and
// step of a wait), on the program's own stack:
//
//   None --requestEnd(cause)--> Pending --serveEndRequest()--> Served (the handler was called)
//
// The first request wins; later ones, and requests once served, are ignored, so the handler runs
// at most once and never while the process is already ending. Once the run has begun to end
// (beginEnding), a request only sets the flag: nothing serves it, so nothing cuts short the
// writing of the result file or the restoring of the device.
//
// Requests are also served at safe points outside the machine's delivery: the steps of a profile
// rebuild and before each work-file rewrite.
//
// The platform's one-line messages for the user (a device lost, a speed not taken) go through
// message(), so the program can put its progress line out of the way before each.
#ifndef PLATFORM_RUN_END_H
#define PLATFORM_RUN_END_H

#include <string>

namespace pc {

enum class EndCause {
    LineLost,     // detail: the COM port number (1..4), 0 when not known
    Signal,       // detail: the signal number
    PortRefused,  // detail: 0; a check of the open port found it may not be used (PortCheck)
};

// Records a request to end the run. Async-signal-safe.
void requestEnd(EndCause cause, int detail);
// The same, from the program's own course, with the line that says what happened (a device lost):
// the handler prints it, completed with how the run ends (endLine()); without a handler it is
// printed at once through message().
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

// Installs the handlers of SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF and SIGXCPU, which request the end, for the whole run (no reset, no restart of
// interrupted calls), and ignores SIGPIPE and SIGXFSZ. Calling it again changes nothing.
void installEndSignals();

// A check of an open port that goes on beside the run rather than before its first byte: on Linux,
// the look for other programs that hold the device open without a lock, which takes a pass over
// every process. A check that finds the port may not be used requests EndCause::PortRefused with
// the line that says why, in the words of a port refused at open; the program ends as that port
// would have (status 3). The run may ask the printer for no transfer, store nothing it received,
// rewrite no work file, nor end with status 0, before every check is done: it calls
// awaitPortChecks() first. Checks are registered and used on the program's own thread; what a
// check runs beside it is its own affair.
class PortCheck {
  public:
    virtual ~PortCheck() = default;
    // What the check's line calls the port: "COM1 (/dev/ttyUSB0)". The machine names it when it
    // opens the port's wiring; until then the check names the device alone.
    virtual void setPortLabel(const std::string& label) = 0;
    // Waits until the check is done (or an end has been requested meanwhile) and acts on its
    // result once: a request to end, or a line that only names what was found.
    virtual void await() = 0;
};
void addPortCheck(PortCheck* check);
void removePortCheck(PortCheck* check);
// Every registered check awaited, then a pending request served (which typically ends the run).
void awaitPortChecks();

// The machine has said on stderr why a port's wiring could not be opened (the device missing, the
// permission refused, the connection refused, a bad value). The program need not add that the port
// could not be opened.
void noteOpenFailureTold();
bool openFailureTold();

// What the line of COM port `com` (1..4) adds to the line that tells why the run failed
// (Line::failureNote): a raw TCP line that cannot change the port's speed, a serial server's idle
// timeout. "" when it has nothing to add, or when no machine or line is there.
std::string lineFailureNote(int com, bool closingLoss);

// One line for the user, without its line end. The default sink writes it to stderr with "\n".
typedef void (*MessageSink)(const char* line);
void setMessageSink(MessageSink sink);
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pc

#endif
