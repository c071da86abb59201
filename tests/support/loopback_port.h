// TCP ports on loopback for servers that a test or a benchmark starts (ser2net, ecfsim --tcp).
#ifndef TESTS_SUPPORT_LOOPBACK_PORT_H
#define TESTS_SUPPORT_LOOPBACK_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace test {

// A TCP port on loopback that nothing listens on now.
inline int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        a.sin_port = 0;
    close(s);
    return ntohs(a.sin_port);
}

// True when /proc/net/tcp shows a socket listening on 127.0.0.1:port (without connecting, which
// would make ser2net open the device).
inline bool Listening(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        if (fields >> slot >> address >> remote >> state && address == local && state == "0A")
            return true;
    }
    return false;
}

}  // namespace test

#endif
