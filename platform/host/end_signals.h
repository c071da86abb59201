// The host's requests to end a run from outside (a POSIX host's termination signals, a Windows
// console's Ctrl-C and closing; each host lists its own in its end_signals.cpp). Each becomes an
// end request (end_requests.h) of cause Signal, served on the program's own stack.
#ifndef PLATFORM_HOST_END_SIGNALS_H
#define PLATFORM_HOST_END_SIGNALS_H

namespace pc {

// Installs the host's handlers of the requests to end, for the whole run: each one requests the
// end (EndCause::Signal, with the request's number as its detail) and is neither reset nor made
// to restart an interrupted wait. What the host would do of its own accord to a program that
// writes to a closed pipe, or past the largest file it allows, is turned off: the write fails and
// the program handles it. Calling it again changes nothing.
void installEndSignals();

namespace host {

// The name of what a Signal end request's detail stands for: "SIGINT", "Ctrl-Break" ...
const char* endRequestName(int detail);

}  // namespace host
}  // namespace pc

#endif
