#include "platform/host/common/device_names.h"

#include <cctype>

namespace pc {

bool isWindowsDeviceName(const std::string& path) {
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("\\\\?\\", 0) == 0 || path.rfind("//./", 0) == 0)
        return true;
    // The last component, after any folder or drive.
    const std::string::size_type cut = path.find_last_of("/\\:");
    std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
    // "nul:" names the device too: the colon ends its name like an extension does.
    if (base.empty() && cut != std::string::npos && path[cut] == ':') {
        const std::string::size_type before = path.find_last_of("/\\", cut == 0 ? 0 : cut - 1);
        base = path.substr(before == std::string::npos ? 0 : before + 1,
                           cut - (before == std::string::npos ? 0 : before + 1));
    }
    // The name up to its first dot, without the spaces Windows drops before an extension.
    std::string stem = base.substr(0, base.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem)
        c = char(std::toupper((unsigned char)c));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
        stem == "CONOUT$")
        return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace pc
