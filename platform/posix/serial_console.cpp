// Whether a host serial device is the active system console (serial_console.h).
#include "platform/posix/serial_console.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace pc {
namespace hostline {

namespace {

// The first line of a small sysfs file, or "" when there is none.
std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool sameDevice(dev_t device, const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

}  // namespace

bool isConsoleDevice(dev_t device, const std::vector<std::string>& consoles) {
    for (const std::string& console : consoles)
        if (sameDevice(device, console))
            return true;
    return false;
}

std::vector<std::string> systemConsoles() {
    std::vector<std::string> consoles{"/dev/console"};
    std::istringstream names(readFirstLine("/sys/class/tty/console/active"));
    std::string name;
    while (names >> name) {
        consoles.push_back("/dev/" + name);
        // tty0 stands for the virtual terminal in the foreground.
        if (name == "tty0") {
            const std::string foreground = readFirstLine("/sys/class/tty/tty0/active");
            if (!foreground.empty())
                consoles.push_back("/dev/" + foreground);
        }
    }
    return consoles;
}

bool isSystemConsole(const std::string& path, const std::vector<std::string>& consoles) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    return isConsoleDevice(st.st_rdev, consoles);
}

}  // namespace hostline
}  // namespace pc
