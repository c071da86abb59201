// The host's serial ports on Linux (host_ports.h, port_list.h).
#include "platform/posix/port_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/host/ports.h"
#include "platform/posix/serial_diagnosis.h"

namespace pc {
namespace hostline {

namespace {

// The entries of `dir` (not . and ..), in no order; none when it cannot be read.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// The number after `prefix` in `name` ("ttyUSB12" -> 12); -1 when the rest is not all digits.
long numberAfter(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.size() > prefix.size() + 6)
        return -1;
    long n = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// A ttyS with no UART behind it: its type in sysfs is 0 (unknown). One whose type cannot be read
// is kept: the open then tells.
bool noUartBehind(const std::string& sys, const std::string& name) {
    std::ifstream in(sys + "/class/tty/" + name + "/type");
    long type = -1;
    return in >> type && type == 0;
}

}  // namespace

std::vector<std::string> serialPortsIn(const std::string& dev, const std::string& sys) {
    std::vector<std::string> ports;
    std::vector<std::string> links = entriesOf(dev + "/serial/by-id");
    std::sort(links.begin(), links.end());
    for (const std::string& link : links)
        ports.push_back(dev + "/serial/by-id/" + link);
    const std::vector<std::string> names = entriesOf(dev);
    for (const char* prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
        std::vector<std::pair<long, std::string>> numbered;
        for (const std::string& name : names) {
            const long n = numberAfter(name, prefix);
            if (n >= 0 && !(std::string(prefix) == "ttyS" && noUartBehind(sys, name)))
                numbered.emplace_back(n, name);
        }
        std::sort(numbered.begin(), numbered.end());
        for (const auto& entry : numbered)
            ports.push_back(dev + "/" + entry.second);
    }
    return ports;
}

}  // namespace hostline

namespace host {

std::vector<std::string> serialPorts() {
    return hostline::serialPortsIn("/dev", "/sys");
}

std::string portDevice(const std::string& port) {
    char resolved[PATH_MAX];
    return ::realpath(port.c_str(), resolved) ? std::string(resolved) : port;
}

std::string lockFreeHolders(const std::string& port) {
    struct stat st;
    if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return "";
    return hostline::join(hostline::lockFreeHoldersOf(st.st_rdev, ::getpid(), hostline::HostPlaces()));
}

}  // namespace host
}  // namespace pc
