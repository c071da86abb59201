// The built tavrin with COM1 wired to something that cannot be opened: a bad value, a device that
// is not there or is refused, a TCP connection refused. Each gets its one stderr line, status 3 in
// TAVRIN.RET too, nothing on stdout, and ends at once instead of running the connection tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/run_binary.h"

namespace {

// A local TCP port that refuses connections: bound, never listening.
struct RefusingPort {
    RefusingPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = std::to_string(ntohs(a.sin_port));
    }
    ~RefusingPort() {
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
    std::string port;
};

TEST(WiringE2e, WiringThatCannotBeOpenedEndsAtOnceWithItsOneLine) {
    RefusingPort refusing;
    ASSERT_FALSE(refusing.port.empty());
    const std::string number = "must be a decimal number from 1 to 65535\n";
    struct Case {
        std::string wiring;
        std::string err;  // stderr, whole
    };
    std::vector<Case> cases = {
        {"tcp:127.0.0.1:99999",
         "tavrin: TAVRIN_COM1=tcp:127.0.0.1:99999: the port \"99999\" of tcp:HOST:PORT " + number},
        {"tcp:127.0.0.1:65536",
         "tavrin: TAVRIN_COM1=tcp:127.0.0.1:65536: the port \"65536\" of tcp:HOST:PORT " + number},
        {"tcp:127.0.0.1:0", "tavrin: TAVRIN_COM1=tcp:127.0.0.1:0: the port \"0\" of tcp:HOST:PORT " + number},
        {"tcp:127.0.0.1:abc",
         "tavrin: TAVRIN_COM1=tcp:127.0.0.1:abc: the port \"abc\" of tcp:HOST:PORT " + number},
        {"tcp:127.0.0.1:-5",
         "tavrin: TAVRIN_COM1=tcp:127.0.0.1:-5: the port \"-5\" of tcp:HOST:PORT " + number},
        {"tcp:127.0.0.1:0x1B58",
         "tavrin: TAVRIN_COM1=tcp:127.0.0.1:0x1B58: the port \"0x1B58\" of tcp:HOST:PORT " + number},
        {"rfc2217:127.0.0.1:telnet",
         "tavrin: TAVRIN_COM1=rfc2217:127.0.0.1:telnet: the port \"telnet\" of rfc2217:HOST:PORT " + number},
        {"tcp:127.0.0.1", "tavrin: TAVRIN_COM1=tcp:127.0.0.1: expected tcp:HOST:PORT\n"},
        {"rfc2217::7000", "tavrin: TAVRIN_COM1=rfc2217::7000: expected rfc2217:HOST:PORT\n"},
        {"tcp:127.0.0.1:" + refusing.port,
         "tavrin: COM1 (tcp:127.0.0.1:" + refusing.port + "): Connection refused\n"},
        {"/nonexistent/ttyUSB9",
         "tavrin: COM1 (/nonexistent/ttyUSB9): no such device"},  // then the stable names
        {"/etc/hostname", "tavrin: COM1 (/etc/hostname): not a terminal\n"},
    };
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    if (getuid() != 0) {
        // Root opens whatever the mode says.
        chmod(name, 0);
        cases.push_back({name, std::string("tavrin: COM1 (") + name + "): permission denied"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wiring);
        test::TempDir dir;
        test::ChildProcess run({TAVRIN_BINARY, "COM1", "out.mf", "3"}, dir.path(),
                               {"TAVRIN_COM1=" + c.wiring});
        ASSERT_TRUE(run.finish(30000));
        EXPECT_EQ(run.code, 3);
        EXPECT_EQ(dir.read("TAVRIN.RET"), "3");
        EXPECT_EQ(run.out, "");
        if (c.err.back() == '\n')
            EXPECT_EQ(run.err, c.err);
        else
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_LT(run.seconds, 0.5);
    }
    close(slave);
    close(master);
}

}  // namespace
