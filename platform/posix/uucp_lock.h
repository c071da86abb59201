// The UUCP lock file (/var/lock/LCK..ttyUSB0) of a host serial device, for the programs that only
// know that convention.
#ifndef PLATFORM_POSIX_UUCP_LOCK_H
#define PLATFORM_POSIX_UUCP_LOCK_H

#include <string>

namespace pc {
namespace hostline {

// Takes the lock of the device at `path` when it can: a courtesy, never a condition of the line.
// The lock file created, to be removed when the line is closed; "" when none was taken.
std::string takeUucpLock(const std::string& path);

}  // namespace hostline
}  // namespace pc

#endif
