// The termios settings of a host serial device: the standard speeds, the raw settings of a format,
// and the checks of what the device took.
#ifndef PLATFORM_POSIX_SERIAL_TERMIOS_H
#define PLATFORM_POSIX_SERIAL_TERMIOS_H

#include <termios.h>

#include "platform/host/line.h"

namespace pc {
namespace hostline {

// The standard speed nearest to `baud`, as its termios constant and as bits per second.
struct StandardSpeed {
    speed_t code;
    unsigned long baud;
};
StandardSpeed nearestStandardSpeed(unsigned long baud);

// `base` made raw, without flow control, in the format of `settings`: every input, output and
// local translation off, receiver on, modem status ignored, VMIN 0 and VTIME 0.
termios rawTermios(const termios& base, const LineSettings& settings);

// Whether `got`, read back from the device, has the flags that make the line raw as `want` has,
// and its format and speed.
bool sameRawFlags(const termios& got, const termios& want);
bool sameFormat(const termios& got, const termios& want);

}  // namespace hostline
}  // namespace pc

#endif
