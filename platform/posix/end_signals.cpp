// The signals that end a run, on a POSIX host (end_signals.h): SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF and SIGXCPU each request the end, installed with
// sigaction for the whole run (no SA_RESETHAND, no SA_RESTART); SIGPIPE and SIGXFSZ are ignored,
// so a write to a closed pipe or past the file size limit fails instead of ending the process.
#include "platform/host/end_signals.h"

#include <signal.h>

#include <cstring>
#include <initializer_list>

#include "platform/host/common/end_requests.h"

namespace pc {

namespace {

void onEndSignal(int nSignal) {
    requestEnd(EndCause::Signal, nSignal);
}

}  // namespace

void installEndSignals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    // Installed for the whole run, so that a second signal while the run ends (the shell's and
    // the terminal's SIGHUP) only finds the request already made. No SA_RESTART: a blocking open
    // or read returns EINTR, and the run goes on to its end.
    action.sa_flags = 0;
    // Every signal whose default would end the process where it stands, bar those that mean a
    // fault of the program itself, ends the run through its own end.
    for (int nSignal :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU})
        sigaction(nSignal, &action, nullptr);
    // A reader of stdout or stderr that has gone makes the write fail, not the process end; so
    // does a write past the file size limit, which is then reported as any failed write is.
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace pc
