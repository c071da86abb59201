// The host serial device line (host_lines.h).
#include "platform/host_lines.h"

namespace pc {

std::unique_ptr<Line> openHostSerialLine(const std::string& path, std::string& error) {
    error = "host serial line not available yet: " + path;
    return nullptr;
}

}  // namespace pc
