// Lines in the wild, in real time: the run right after an interrupted one, and serial servers
// that say no.
//
// A run stopped by SIGINT mid-MF leaves the printer sending its unacknowledged package again
// until it gives the transfer up; the run started at once must wait that out and get its file,
// over ecfsim's pty and through python3-serial's example RFC 2217 server (an RFC 2217 server we
// did not write, where the 9600/115200 switch must reach the pty for a whole MFD too). Then the
// servers that refuse a client, or are wired wrongly, each with its status, line and time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/ecfsim_process.h"
#include "support/run_binary.h"
#include "support/serial_servers.h"

namespace {

// An MF of 16 full packages of fresh data (about 6.5 s at 115200), a small MFD, and a printer
// that gives a transfer up after four sends of a package (about 5.5 s).
const char kDescription[] =
    R"({"model": "TEST MODEL", "timing": {"tries": 4},)"
    R"( "memories": {"mf_random_size": 65536, "users": [{"user": 1, "first_coo": 1, "documents": 40}]}})";

std::string Wiring(const std::string& kind, int port) {
    return kind + ":127.0.0.1:" + std::to_string(port);
}

// A connection to 127.0.0.1:port held open while the object lives.
class Client {
  public:
    explicit Client(int port) : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(m_fd); }
    bool connected = false;

  private:
    int m_fd;
};

class InterruptedRun : public ::testing::TestWithParam<bool> {};

TEST_P(InterruptedRun, TheRunAtOnceAfterASigintMidMfSucceeds) {
    const bool rfc2217 = GetParam();
    if (rfc2217 && !test::ExampleRfc2217Server::Installed())
        GTEST_SKIP() << "python3-serial is not installed (scripts/setup.sh installs it)";
    test::TempDir dir;
    dir.write("printer.json", kDescription);
    test::TempDir reference;
    for (const char* type : {"3", "0"}) {
        const std::string file = std::string("ref") + type;
        ASSERT_EQ(test::RunBinary(TAVRIN_BINARY, {"COM1", file, type}, reference.path(),
                                  {{1, "sim:" + dir.file("printer.json")}})
                      .code,
                  0);
    }

    test::Ecfsim sim({"--pty", "--description", dir.file("printer.json"), "--log", dir.file("printer.log")});
    const std::string pty = sim.line();
    ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
    std::unique_ptr<test::SpeedWatch> watch;
    std::unique_ptr<test::ExampleRfc2217Server> server;
    std::string wiring = pty;
    if (rfc2217) {
        watch.reset(new test::SpeedWatch(pty));
        server.reset(new test::ExampleRfc2217Server(dir, pty));
        ASSERT_TRUE(test::Listening(server->port)) << "the example server did not start";
        wiring = Wiring("rfc2217", server->port);
    }
    const std::vector<std::string> env{"TAVRIN_COM1=" + wiring};

    {
        test::ChildProcess stopped({TAVRIN_BINARY, "COM1", "a.mf", "3"}, dir.path(), env);
        // Some packages in: the transfer is under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        stopped.signal(SIGINT);
        ASSERT_TRUE(stopped.finish(5000));
        EXPECT_EQ(stopped.code, 1) << stopped.err;
    }
    test::ChildProcess run({TAVRIN_BINARY, "COM1", "b.mf", "3"}, dir.path(), env);
    ASSERT_TRUE(run.finish(60000));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(dir.read("TAVRIN.RET"), "0");
    EXPECT_TRUE(dir.read("b.mf") == reference.read("ref3")) << dir.read("b.mf").size() << " bytes";
    // The printer's tries (4 sends about 1.4 s apart), the quiet, the MF and the closing wait.
    EXPECT_LT(run.seconds, 30.0);

    if (rfc2217) {
        test::ChildProcess whole({TAVRIN_BINARY, "COM1", "c.mfd", "0"}, dir.path(), env);
        ASSERT_TRUE(whole.finish(90000));
        EXPECT_EQ(whole.code, 0) << whole.err;
        EXPECT_TRUE(dir.read("c.mfd") == reference.read("ref0")) << dir.read("c.mfd").size() << " bytes";
        // Every transfer at 115200 (the stopped one, the MF, the MF and the MFD of the whole MFD),
        // commands at 9600 between them.
        const std::vector<speed_t> speeds = watch->speeds();
        EXPECT_GE(std::count(speeds.begin(), speeds.end(), speed_t(B115200)), 4);
        const auto last = std::find(speeds.rbegin(), speeds.rend(), speed_t(B115200));
        ASSERT_NE(last, speeds.rend());
        EXPECT_NE(std::find(speeds.rbegin(), last, speed_t(B9600)), last);
    }

    sim.finish(true);
    const std::string log = dir.read("printer.log");
    const std::size_t gaveUp = log.find("transfer given up");
    const std::size_t second = log.find("transfer 2: transfer of mf");
    ASSERT_NE(gaveUp, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(gaveUp, second) << log;
    EXPECT_NE(log.find("transfer 2 package", second), std::string::npos);
    EXPECT_EQ(log.find("resend", second), std::string::npos) << "the second transfer had resends";
}

INSTANTIATE_TEST_SUITE_P(Lines, InterruptedRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Rfc2217ExampleServer") : std::string("Pty");
                         });

// A busy ser2net (max-connections 1, another client on it), a telnet server named as tcp:, and
// an idle timeout shorter than the wait that ends a transfer.
TEST(ServersThatSayNo, EachEndsWithItsStatusItsLineAndAtOnce) {
    if (access(test::kSer2net, X_OK) != 0)
        GTEST_SKIP() << "ser2net is not installed (scripts/setup.sh installs it)";
    test::TempDir busyDir, idleDir;
    busyDir.write("printer.json", kDescription);
    test::Ecfsim busySim({"--pty", "--description", busyDir.file("printer.json")});
    test::Ecfsim idleSim({"--pty", "--description", busyDir.file("printer.json")});
    const std::string busyPty = busySim.line(), idlePty = idleSim.line();
    test::Ser2net busy(busyDir, "telnet(rfc2217),tcp(nodelay)", busyPty,
                       "    options:\n      max-connections: 1\n");
    test::Ser2net idle(idleDir, "telnet(rfc2217),tcp(nodelay)", idlePty, "    timeout: 2\n");
    ASSERT_TRUE(test::Listening(busy.port) && test::Listening(idle.port));
    Client holder(busy.port);
    ASSERT_TRUE(holder.connected);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    struct Case {
        std::string wiring;
        int status;
        std::string line;
        double maxSeconds;
    } cases[] = {
        {Wiring("rfc2217", busy.port), 3, "the serial server refused the connection: Port already in use", 2},
        {Wiring("tcp", idle.port), 3, "the server speaks telnet; use " + Wiring("rfc2217", idle.port), 2},
        // The MF comes whole; the server closes the connection 2 s into the 6 s that end it.
        {Wiring("rfc2217", idle.port), 1, "its idle timeout must be longer (ser2net: timeout)", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wiring);
        test::TempDir dir;
        test::ChildProcess run({TAVRIN_BINARY, "COM1", "a.mf", "3"}, dir.path(), {"TAVRIN_COM1=" + c.wiring});
        ASSERT_TRUE(run.finish(60000));
        EXPECT_EQ(run.code, c.status) << run.err;
        EXPECT_EQ(dir.read("TAVRIN.RET"), std::to_string(c.status));
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_LT(run.seconds, c.maxSeconds);
    }
}

}  // namespace
