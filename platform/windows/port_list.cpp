// The host's serial ports on Windows (host_ports.h): the COM ports in the system's device names.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/host/ports.h"

namespace pc {
namespace host {

std::vector<std::string> serialPorts() {
    std::vector<char> names(65536);
    const DWORD n = QueryDosDeviceA(nullptr, names.data(), DWORD(names.size()));
    // In the order of their numbers: COM2 before COM10.
    std::vector<std::pair<unsigned long, std::string>> found;
    for (DWORD i = 0; i < n && names[i];) {
        const std::string entry(&names[i]);
        i += DWORD(entry.size() + 1);
        if (entry.size() > 3 && entry.size() < 10 && entry.compare(0, 3, "COM") == 0 &&
            std::all_of(entry.begin() + 3, entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
            found.emplace_back(std::strtoul(entry.c_str() + 3, nullptr, 10), entry);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> ports;
    for (const auto& port : found)
        ports.push_back(port.second);
    return ports;
}

std::string portDevice(const std::string& port) {
    std::string name = port.rfind("\\\\.\\", 0) == 0 ? port.substr(4) : port;
    for (char& c : name)
        c = char(std::toupper((unsigned char)c));
    return name;
}

std::string lockFreeHolders(const std::string&) {
    return "";
}

}  // namespace host
}  // namespace pc
