// The active system console, which a host serial line never takes over (serial_line.h).
#ifndef PLATFORM_POSIX_SERIAL_CONSOLE_H
#define PLATFORM_POSIX_SERIAL_CONSOLE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace pc {
namespace hostline {

// The host devices that are the active system console: /dev/console and every device named in
// /sys/class/tty/console/active (tty0 resolved to the foreground virtual terminal). Only paths;
// nothing is opened.
std::vector<std::string> systemConsoles();

// True when `path` names the same character device as one of `consoles` (compared by st_rdev, so
// links and other names of the device count).
bool isSystemConsole(const std::string& path, const std::vector<std::string>& consoles);

// True when the character device `device` (a st_rdev) is one of `consoles`.
bool isConsoleDevice(dev_t device, const std::vector<std::string>& consoles);

}  // namespace hostline
}  // namespace pc

#endif
