// The host's serial ports on Linux (host_ports.h), listed from a /dev and a /sys given by the
// caller, so that a test can lay out its own.
#ifndef PLATFORM_POSIX_PORT_LIST_H
#define PLATFORM_POSIX_PORT_LIST_H

#include <string>
#include <vector>

namespace pc {
namespace hostline {

// The links in DEV/serial/by-id/ in name order, then DEV/ttyUSB*, DEV/ttyACM* and DEV/ttyS* in
// number order (ttyUSB2 before ttyUSB10). A ttyS is left out when SYS/class/tty/ttySN/type says
// that no UART is behind it (0): Linux makes ttyS0 to ttyS31 whatever the PC has, and those
// without a UART cannot be opened. Names that are not there are never listed; repeats are not
// removed here (port_search.h).
std::vector<std::string> serialPortsIn(const std::string& dev, const std::string& sys);

}  // namespace hostline
}  // namespace pc

#endif
