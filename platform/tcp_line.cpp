// The TCP serial server line (host_lines.h).
#include "platform/host_lines.h"

namespace pc {

std::unique_ptr<Line> openTcpLine(const std::string& host, const std::string& port, bool,
                                  std::string& error) {
    error = "tcp line not available yet: " + host + ":" + port;
    return nullptr;
}

}  // namespace pc
