/*
 * Builds the list of ports that an automatic search tries and tells whether that list is wholly
 * virtual. Both questions read the same environment variable and split it the same way, so their
 * answers agree on the items. Without the variable, the candidates come from the host and count as
 * not virtual.
 */
#include "platform/pc/port_search.h"

#include <set>

#include "platform/host/common/environment.h"
#include "platform/host/ports.h"
#include "platform/pc/machine_impl.h"

namespace pc {

const char kAutoWiring[] = "auto";

std::vector<std::string> splitPortList(const std::string& list) {
    std::vector<std::string> ports;
    std::string::size_type from = 0;
    // The bound includes size(), so "a," gets a last pass with an empty item, which is skipped;
    // the step past the end then stops the loop.
    while (from <= list.size()) {
        std::string::size_type comma = list.find(',', from);
        if (comma == std::string::npos)
            comma = list.size();
        std::string item = list.substr(from, comma - from);
        const std::string::size_type first = item.find_first_not_of(" \t");
        const std::string::size_type last = item.find_last_not_of(" \t");
        if (first != std::string::npos)
            ports.push_back(item.substr(first, last - first + 1));
        from = comma + 1;
    }
    return ports;
}

std::vector<std::string> withoutRepeats(const std::vector<std::string>& ports,
                                        const std::function<std::string(const std::string&)>& device) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const std::string& port : ports)
        if (seen.insert(device(port)).second)
            kept.push_back(port);
    return kept;
}

std::vector<std::string> autoPortCandidates() {
    const char* list = environmentValue(Variable::AutoPorts);
    return withoutRepeats(list ? splitPortList(list) : host::serialPorts(), host::portDevice);
}

bool autoPortsAreVirtual() {
    const char* list = environmentValue(Variable::AutoPorts);
    if (!list)
        return false;
    const std::vector<std::string> ports = splitPortList(list);
    for (const std::string& port : ports)
        if (!wiringIsVirtual(port))
            return false;
    // An empty list passes the loop untested, so it is ruled out here.
    return !ports.empty();
}

}  // namespace pc
