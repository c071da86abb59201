// TAVRIN_COMn=auto: the ports that are tried, one after the other, for the one that the printer
// answers on. The program makes the connection test on each (front/portsearch.h); this is the
// list it goes through, and the host's part of it (host_ports.h).
#ifndef PLATFORM_PORT_SEARCH_H
#define PLATFORM_PORT_SEARCH_H

#include <functional>
#include <string>
#include <vector>

namespace pc {

// The wiring that asks for the search.
extern const char kAutoWiring[];  // "auto"

// The candidates in the order they are tried: the items of TAVRIN_AUTO_PORTS when it is set (any
// wiring a COM port takes), else the host's serial ports (host::serialPorts). A device reached by
// two names (a /dev/serial/by-id/ link and the ttyUSB it leads to) is tried once, under the name
// that comes first.
std::vector<std::string> autoPortCandidates();

// True when TAVRIN_AUTO_PORTS is set and every candidate in it runs on the virtual clock (the
// simulated printer): the machine then runs on the virtual clock.
bool autoPortsAreVirtual();

// A list of ports as TAVRIN_AUTO_PORTS gives it: items separated by commas, the blanks around each
// dropped, empty items skipped.
std::vector<std::string> splitPortList(const std::string& list);

// `ports` in their order, each one left out that leads to the same device as one before it;
// `device` names the device a port leads to.
std::vector<std::string> withoutRepeats(const std::vector<std::string>& ports,
                                        const std::function<std::string(const std::string&)>& device);

}  // namespace pc

#endif
