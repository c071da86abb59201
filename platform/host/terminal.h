// The user's terminal on stderr: whether there is one, how wide it is, and writes to it that never
// hold the run up.
//
// A download must not wait for a terminal that is slow, stopped (Ctrl-S) or not read at all: the
// printer gives a package up after about a second without an answer. writeStderr() therefore
// writes only what the terminal takes at once, or within a short wait the caller chooses, and
// returns how much that was. It writes through a description of the terminal of its own, opened
// non-blocking, so that the blocking mode of stderr, which the shell and the rest of the process
// share, is left as it is.
//
// The width is read from the terminal when first asked for and again after each change of the
// window's size, which the host only notes when it comes.
#ifndef PLATFORM_TERMINAL_H
#define PLATFORM_TERMINAL_H

#include <cstddef>

namespace pc {

// True when stderr is a terminal.
bool stderrIsTerminal();

// The width of the terminal on stderr in columns; 0 when it is not known (not a terminal, or a
// terminal that does not tell). The first call starts watching the window's size.
int stderrColumns();

// Writes up to `size` bytes to the terminal on stderr, waiting at most waitMs milliseconds in all
// for room (0: no wait at all). Returns the bytes the terminal took; the rest was not written.
std::size_t writeStderr(const char* data, std::size_t size, int waitMs);

namespace host {

// True when the terminal on stderr takes the VT sequence that erases to the end of the line
// (POSIX terminals; Windows consoles that VT processing could be turned on for).
bool stderrTakesEraseSequence();

}  // namespace host

}  // namespace pc

#endif
