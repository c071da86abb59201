// The host serial line's opener (host_lines.h's openHostSerialLine) with what it looks at given,
// for the tests that drive it.
#ifndef PLATFORM_POSIX_SERIAL_LINE_H
#define PLATFORM_POSIX_SERIAL_LINE_H

#include <memory>
#include <string>
#include <vector>

#include "platform/host/line.h"
#include "platform/posix/holders_look.h"

namespace pc {
namespace hostline {

// openHostSerialLine with the list of console devices given. Another program that holds the
// device open without a lock refuses it, unless `shared` (TAVRIN_SHARED=1): then it is only named.
// The look for such programs goes on beside the run once the line is open (holders_look.h); it is
// `search` when given (tests), else lockFreeHoldersOf on the device.
std::unique_ptr<Line> openHostSerialLine(const std::string& path, const std::vector<std::string>& consoles,
                                         std::string& error, bool shared = false,
                                         HoldersSearch search = nullptr);

}  // namespace hostline
}  // namespace pc

#endif
