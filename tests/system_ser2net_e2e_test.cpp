// The built tavrin through a real serial server, in real time: ser2net (run by hand on loopback
// with the test's own configuration, never as the system service) in front of the pseudo-terminal
// of ecfsim. Raw mode for tcp:, telnet with RFC 2217 for rfc2217:, where the 9600/115200 switch
// must reach the pty's settings. An MFD by COO (the MF and then the COO stretch) each way, byte for
// byte as the built-in simulated printer gives it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/ecfsim_process.h"
#include "support/run_binary.h"
#include "support/serial_servers.h"

namespace {

// An untreated model, so the request by COO reaches the printer as asked.
const char kDescription[] =
    R"({"model": "TEST MODEL", "memories": {"users": [{"user": 1, "first_coo": 1, "documents": 60}],)"
    R"( "documents_per_day": 20}})";

using test::Listening;
using test::Ser2net;
using test::SpeedWatch;

struct Download {
    const char* file;
    std::vector<std::string> args;
};
// An MFD download file holds the MF first: one run by COO brings both, through the same MF
// transfer (ESC b) that type 3 runs, then the COO stretch.
const Download kDownloads[] = {
    {"coo.mfd", {"2", "10", "50", "1"}},
};

class Ser2netRoute : public ::testing::TestWithParam<bool> {};

TEST_P(Ser2netRoute, MfAndMfdByCooArriveByteForByte) {
    if (access(test::kSer2net, X_OK) != 0)
        GTEST_SKIP() << "ser2net is not installed (scripts/setup.sh installs it)";
    const bool rfc2217 = GetParam();
    test::TempDir dir;
    dir.write("printer.json", kDescription);

    // The same printer on the virtual clock gives the bytes to expect.
    test::TempDir reference;
    for (const Download& d : kDownloads) {
        std::vector<std::string> args{"COM1", d.file};
        args.insert(args.end(), d.args.begin(), d.args.end());
        ASSERT_EQ(
            test::RunBinary(TAVRIN_BINARY, args, reference.path(), {{1, "sim:" + dir.file("printer.json")}})
                .code,
            0);
    }

    test::Ecfsim sim({"--pty", "--description", dir.file("printer.json"), "--log", dir.file("printer.log")});
    const std::string pty = sim.line();
    ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
    SpeedWatch watch(pty);
    // nodelay, as the README configures it: ser2net sends what it has at once.
    Ser2net server(dir, rfc2217 ? "telnet(rfc2217),tcp(nodelay)" : "tcp(nodelay)", pty);
    ASSERT_TRUE(Listening(server.port)) << "ser2net did not start";
    const std::string wiring =
        std::string(rfc2217 ? "rfc2217" : "tcp") + ":127.0.0.1:" + std::to_string(server.port);

    for (const Download& d : kDownloads) {
        SCOPED_TRACE(d.file);
        std::vector<std::string> argv{TAVRIN_BINARY, "COM1", d.file};
        argv.insert(argv.end(), d.args.begin(), d.args.end());
        test::ChildProcess run(argv, dir.path(), {"TAVRIN_COM1=" + wiring});
        ASSERT_TRUE(run.finish(60000));
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir.read("TAVRIN.RET"), "0");
        EXPECT_TRUE(dir.read(d.file) == reference.read(d.file))
            << d.file << ": " << dir.read(d.file).size() << " bytes, expected "
            << reference.read(d.file).size();
    }

    const std::vector<speed_t> speeds = watch.speeds();
    if (rfc2217) {
        // Commands at 9600, data at 115200, and back to 9600 after each transfer.
        const std::vector<speed_t> expected{B9600, B115200, B9600};
        EXPECT_NE(std::search(speeds.begin(), speeds.end(), expected.begin(), expected.end()), speeds.end());
        // The last transfer went back to 9600 too. What the port is set to once the connection has
        // closed is ser2net's own business (it may put its default back), so it is not looked at.
        const auto last = std::find(speeds.rbegin(), speeds.rend(), speed_t(B115200));
        ASSERT_NE(last, speeds.rend());
        EXPECT_NE(std::find(speeds.rbegin(), last, speed_t(B9600)), last);
    } else {
        // Raw mode carries no speed: the pty stays as ser2net opened it.
        EXPECT_EQ(std::count(speeds.begin(), speeds.end(), speed_t(B115200)), 0);
    }
    sim.finish(true);
    const std::string log = dir.read("printer.log");
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    // The printer's view: the MF transfer, then the COO stretch.
    EXPECT_NE(log.find("mfd_by_coo"), std::string::npos) << log;
    std::size_t summaries = 0;
    for (std::size_t at = log.find("summary:"); at != std::string::npos; at = log.find("summary:", at + 1))
        ++summaries;
    EXPECT_EQ(summaries, 2u) << log;
}

INSTANTIATE_TEST_SUITE_P(Ser2net, Ser2netRoute, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Rfc2217") : std::string("Raw");
                         });

}  // namespace
