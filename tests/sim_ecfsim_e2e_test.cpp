// ecfsim as a user runs it, in real time: over its pseudo-terminal a connection test is answered
// and an MF download is received and acknowledged; over loopback TCP it answers too; bad input
// ends it with one line on stderr and a non-zero status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "codec/rle.h"
#include "support/ecfsim_process.h"
#include "support/sim_host.h"

namespace {

// A short write counts as failure and is not retried; the frames and replies sent here are only a
// few bytes long.
bool writeAll(int fd, const std::vector<unsigned char>& bytes) {
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The limit ms applies to each byte, not to the whole read, and a timeout returns the bytes
// gathered so far, so callers check the size. Reading one byte at a time never takes bytes beyond
// count, which leaves the next package in the descriptor.
std::vector<unsigned char> readBytes(int fd, std::size_t count, int ms) {
    std::vector<unsigned char> got;
    char c;
    while (got.size() < count && test::Ecfsim::readWithin(fd, &c, ms)) {
        got.push_back(static_cast<unsigned char>(c));
    }
    return got;
}

TEST(SimEcfsimE2e, AnswersAndSendsTheMfOverItsPseudoTerminal) {
    char logPath[] = "/tmp/ecfsim_log_XXXXXX";
    // mkstemp reserves a unique name; its descriptor is closed because ecfsim is given the path.
    const int logFd = mkstemp(logPath);
    ASSERT_GE(logFd, 0);
    close(logFd);
    test::Ecfsim sim({"--pty", "--log", logPath});
    const std::string path = sim.line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // Without raw mode the terminal would hold input until a newline, echo it, translate carriage
    // returns and act on control bytes such as 0x13.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);

    ASSERT_TRUE(writeAll(fd, simtest::frame({0x1B, 0x13})));
    EXPECT_EQ(readBytes(fd, 3, 3000), (std::vector<unsigned char>{0x06, 0x00, 0x00}));

    ASSERT_TRUE(writeAll(fd, simtest::frame({0x1B, 'b'})));
    ASSERT_EQ(readBytes(fd, 3, 3000), (std::vector<unsigned char>{0x06, 0x00, 0x00}));
    RLE rle;
    std::vector<unsigned char> out(8192), mf;
    bool first = true;
    // Each pass takes one package: a four-byte header, size bytes of data and a two-byte CRC. The
    // counter runs on past 255, while the header holds only its low byte.
    for (int sequence = 0;; ++sequence) {
        const std::vector<unsigned char> head = readBytes(fd, 4, 3000);
        ASSERT_EQ(head.size(), 4u);
        ASSERT_EQ(head[0], 0x02);
        ASSERT_EQ(head[1], sequence & 0xFF);
        // The size comes low byte first: 0x00, 0x10 gives 4096.
        const std::size_t size = head[2] | std::size_t(head[3]) << 8;
        ASSERT_LE(size, 4096u);
        std::vector<unsigned char> package = head;
        const std::vector<unsigned char> rest = readBytes(fd, size + 2, 3000);
        ASSERT_EQ(rest.size(), size + 2);
        package.insert(package.end(), rest.begin(), rest.end());
        // The CRC covers the header as well as the data, hence size + 4, and follows them low byte
        // first.
        const WORD crc = CCRC::CalcCRC16(static_cast<const void*>(package.data()), unsigned(size + 4));
        ASSERT_EQ(crc, package[size + 4] | WORD(package[size + 5]) << 8);
        // The acknowledgement carries the number of the next package, so package 0 is answered
        // with 1 and package 255 with 0.
        ASSERT_TRUE(writeAll(fd, simtest::control(static_cast<unsigned char>(sequence + 1), 0x06)));
        // Package 0 is checked and acknowledged like the others, but its data stays out of mf.
        if (!first) {
            // The decoder's state is kept across SetOutput, so that a run cut by a package
            // boundary can continue in the next package.
            const WORD state = rle.rleState;
            rle.SetOutput(out.data(), unsigned(out.size()));
            rle.rleState = state;
            rle.StartDecompression(package.data() + 4, unsigned(size));
            while (rle.Decompress(true)) {
                mf.insert(mf.end(), out.begin(), out.begin() + rle.outputIndex);
            }
        }
        first = false;
        // A package below 4096 bytes, even an empty one, ends the transfer; a full one means
        // another follows.
        if (size < 4096) {
            break;
        }
    }
    EXPECT_EQ(mf.size(), 524288u);
    EXPECT_EQ(mf.back(), 0xFF);
    // Back at commands after the last acknowledgement.
    ASSERT_TRUE(writeAll(fd, simtest::frame({0x1B, 0x13})));
    EXPECT_EQ(readBytes(fd, 3, 3000), (std::vector<unsigned char>{0x06, 0x00, 0x00}));
    close(fd);
    EXPECT_EQ(sim.finish(true), 0);

    std::ifstream in(logPath);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find("connection_test"), std::string::npos);
    EXPECT_NE(log.find("transfer complete"), std::string::npos);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    unlink(logPath);
}

TEST(SimEcfsimE2e, AnswersOverLoopbackTcp) {
    char logPath[] = "/tmp/ecfsim_tcp_log_XXXXXX";
    const int logFd = mkstemp(logPath);
    ASSERT_GE(logFd, 0);
    close(logFd);
    // Port 0 lets the system choose a free port, which the test then reads from the end of the
    // printed line.
    test::Ecfsim sim({"--tcp", "127.0.0.1:0", "--log", logPath});
    const std::string line = sim.line();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    // The log's times count from ecfsim's start, not from the first connection.
    usleep(300000);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(writeAll(s, simtest::frame({0x1B, '#', ')'})));
    // Between the 0x06 and the two closing zeros stand the three version bytes, 01 03 02.
    EXPECT_EQ(readBytes(s, 6, 3000), (std::vector<unsigned char>{0x06, 0x01, 0x03, 0x02, 0x00, 0x00}));
    close(s);
    EXPECT_EQ(sim.finish(true), 0);
    std::ifstream in(logPath);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(logPath);
    ASSERT_FALSE(log.empty());
    // stod reads the number that opens the log, a time in milliseconds; counted from the
    // connection it would miss the 300 ms slept before connecting.
    EXPECT_GE(std::stod(log), 300.0) << log;
}

TEST(SimEcfsimE2e, BadInputEndsWithOneLineOnStderr) {
    // In order: an address outside loopback, one without a port, a host name, a description that
    // does not exist, two lines at once, and an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {"--tcp", "10.1.2.3:7000"},        {"--tcp", "127.0.0.1"},
        {"--tcp", "printer:7000"},         {"--pty", "--description", "/nonexistent/printer.json"},
        {"--pty", "--tcp", "127.0.0.1:0"}, {"--frobnicate"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args.back());
        test::Ecfsim sim(args);
        const std::string err = sim.allStderr();
        EXPECT_NE(sim.finish(false), 0);
        // Empty text must stop here: find would return npos, size() - 1 would wrap to the same
        // value, and the one-line check below would pass.
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_EQ(err.rfind("ecfsim: ", 0), 0u) << err;
    }
}

}  // namespace
