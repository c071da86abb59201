// The host's serial ports, for the search that TAVRIN_COMn=auto asks for (port_search.h).
#ifndef PLATFORM_HOST_PORTS_H
#define PLATFORM_HOST_PORTS_H

#include <string>
#include <vector>

namespace pc {
namespace host {

// The serial ports the host has, in the order they are tried. Linux: the links in
// /dev/serial/by-id/ in name order, then /dev/ttyUSB*, /dev/ttyACM* and /dev/ttyS* in number
// order (a ttyS only where a UART is behind it). Windows: the COM ports the system lists, in
// number order.
std::vector<std::string> serialPorts();

// The device that `port` leads to, so that two names of one device are told apart from two
// devices: its path with every link followed (Linux), its name in capitals (Windows); `port`
// itself when it leads to no device.
std::string portDevice(const std::string& port);

// The programs other than this one that hold the device `port` open without a lock, which its
// lock cannot keep out, as "NAME (pid N)" joined by ", "; "" when there are none, when `port` is
// no device, or on a host whose ports are opened exclusively (Windows).
std::string lockFreeHolders(const std::string& port);

}  // namespace host
}  // namespace pc

#endif
