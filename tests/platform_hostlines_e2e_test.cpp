// The host lines against real descriptors: a pseudo-terminal pair for the host serial line, a
// loopback server for the TCP line, and socat bridging a pseudo-terminal to TCP.
//
//   1. Serial line on a pty: bytes both ways, raw settings, restore, exclusivity, refusals, loss.
//   2. TCP line: raw stream, the COM-PORT option, a closed connection.
//   3. socat: pty to TCP.
//   4. The bound on what a line holds from a peer that floods it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/common/end_requests.h"
#include "platform/host/common/port_checks.h"
#include "platform/host/host_lines.h"
#include "platform/posix/descriptor_line.h"
#include "platform/posix/serial_console.h"
#include "platform/posix/serial_line.h"
#include "platform/posix/serial_termios.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads `count` bytes from `fd`, or what came within `timeoutMs`.
Bytes readFd(int fd, std::size_t count, int timeoutMs) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            break;
        unsigned char buffer[4096];
        const long n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

void writeFd(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
}

// Takes `count` bytes from the line, waiting on its descriptor, or what came within `timeoutMs`.
// The arrival times follow the wire: each byte at least a character time after the one before.
Bytes receiveFromLine(pc::Line& line, std::size_t count, int timeoutMs) {
    Bytes got;
    pc::Micros now = 1000, previous = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        unsigned char byte;
        pc::Micros arrival;
        if (line.receive(++now, byte, arrival)) {
            if (!got.empty()) {
                EXPECT_GE(arrival, previous + 1) << "byte " << got.size();
            }
            previous = arrival;
            got.push_back(byte);
            continue;
        }
        if (line.descriptor() < 0)
            break;
        pollfd p{line.descriptor(), POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    return got;
}

void transmitAll(pc::Line& line, const Bytes& bytes) {
    pc::Micros now = 1000;
    for (unsigned char b : bytes)
        line.transmit(b, ++now);
}

// The bytes a terminal or telnet layer would be most likely to touch, then every value.
Bytes touchyThenAllValues() {
    Bytes bytes{0x00, 0x11, 0x13, 0x0D, 0x0A, 0xFF, 0x0D, 0x00, 0xFF, 0xFF, 0x7F, 0x03, 0x1A, 0x04};
    for (int v = 0; v < 256; ++v)
        bytes.push_back((unsigned char)v);
    return bytes;
}

// A pseudo-terminal pair; the line under test opens the slave by its path.
struct Pty {
    int master = -1;
    std::string slavePath;

    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            slavePath = ::ptsname(master);
    }
    ~Pty() { closeMaster(); }
    void closeMaster() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    // The slave's settings: on a pty the master reads and sets the slave's termios.
    termios slaveSettings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(master, &t), 0);
        return t;
    }
};

class HostSerialLineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(pty.slavePath.empty()) << "no pseudo-terminal"; }

    std::unique_ptr<pc::Line> open() {
        std::string error;
        auto line = pc::openHostSerialLine(pty.slavePath, error);
        EXPECT_TRUE(line) << error;
        return line;
    }

    Pty pty;
};

// --- 1. Host serial line on a pty ------------------------------------------------------------

TEST_F(HostSerialLineTest, EveryByteValuePassesUnchangedBothWaysWithoutEcho) {
    auto line = open();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->name(), pty.slavePath);
    EXPECT_GE(line->descriptor(), 0);
    const Bytes bytes = touchyThenAllValues();

    transmitAll(*line, bytes);
    EXPECT_EQ(readFd(pty.master, bytes.size(), 2000), bytes);

    writeFd(pty.master, bytes);
    EXPECT_EQ(receiveFromLine(*line, bytes.size(), 2000), bytes);
    // Nothing was echoed back towards the printer.
    EXPECT_TRUE(readFd(pty.master, 1, 100).empty());
}

TEST_F(HostSerialLineTest, OpensRawAndFollowsSpeedAndStopBits) {
    auto line = open();
    ASSERT_TRUE(line);
    termios t = pty.slaveSettings();
    EXPECT_EQ(t.c_iflag &
                  (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK),
              0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL),
              tcflag_t(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));

    // DTR and RTS go through modem ioctls that a pty does not have: no error, no effect.
    pc::LineSettings fast;
    fast.baud = 115200;
    fast.stopBits = 2;
    fast.dtr = fast.rts = true;
    line->configure(fast, 10);
    t = pty.slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    EXPECT_GE(line->descriptor(), 0);

    // A byte queued just before a change of speed still arrives.
    line->transmit(0x06, 20);
    line->configure(pc::LineSettings{}, 30);
    EXPECT_EQ(readFd(pty.master, 1, 1000), Bytes{0x06});
    t = pty.slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
}

TEST_F(HostSerialLineTest, SettingsFoundAreRestoredWhenTheLineIsDestroyed) {
    termios distinctive = pty.slaveSettings();
    distinctive.c_iflag = ICRNL | IXON | IXANY | ISTRIP;
    distinctive.c_oflag = OPOST | ONLCR;
    distinctive.c_lflag = ICANON | ECHO | ECHOE | ISIG;
    distinctive.c_cflag = (distinctive.c_cflag & ~tcflag_t(CSIZE | CSTOPB | CLOCAL)) | CS8 | CREAD | CSTOPB;
    distinctive.c_cc[VMIN] = 1;
    distinctive.c_cc[VTIME] = 5;
    cfsetispeed(&distinctive, B1200);
    cfsetospeed(&distinctive, B1200);
    ASSERT_EQ(::tcsetattr(pty.master, TCSANOW, &distinctive), 0);
    const termios before = pty.slaveSettings();

    {
        auto line = open();
        ASSERT_TRUE(line);
        pc::LineSettings fast;
        fast.baud = 115200;
        line->configure(fast, 10);
        ASSERT_EQ(pty.slaveSettings().c_lflag & ICANON, 0u);
    }
    const termios after = pty.slaveSettings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_EQ(after.c_cc[VTIME], 5);
    EXPECT_EQ(cfgetospeed(&after), speed_t(B1200));
}

// TIOCEXCL does not stop root, and the tests run as root: the flock has to keep others out.
TEST_F(HostSerialLineTest, PortIsHeldExclusivelyAgainstEveryOtherOpener) {
    {
        auto line = open();
        ASSERT_TRUE(line);
        std::string error;
        EXPECT_FALSE(pc::openHostSerialLine(pty.slavePath, error));
        EXPECT_NE(error.find("in use"), std::string::npos) << error;

        // Another program that locks the way we do is kept out too.
        const int other = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (other >= 0) {
            EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
            ::close(other);
        } else {
            EXPECT_EQ(errno, EBUSY);  // not root: TIOCEXCL already refused it
        }
    }
    // Released with the line; and a port another program has locked is refused.
    const int other = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    std::string error;
    EXPECT_FALSE(pc::openHostSerialLine(pty.slavePath, error));
    ::close(other);
    EXPECT_TRUE(open());
}

TEST(HostSerialLineRefusal, PathsThatAreNotTerminalsAreRefused) {
    char dir[] = "/tmp/hostlinesXXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string file = std::string(dir) + "/plain";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    for (const std::string& path :
         {file, std::string(dir), std::string("/dev/null"), std::string(dir) + "/missing"}) {
        std::string error;
        EXPECT_FALSE(pc::openHostSerialLine(path, error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
    ::unlink(file.c_str());
    ::rmdir(dir);
}

// The console check compares devices, not names, so it is tried here with a pty standing in for
// the console (no test opens a real serial port).
TEST_F(HostSerialLineTest, TheSystemConsoleIsRefusedUnderAnyName) {
    Pty other;
    char dir[] = "/tmp/hostlinesXXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string alias = std::string(dir) + "/console-alias";
    ASSERT_EQ(::symlink(pty.slavePath.c_str(), alias.c_str()), 0);

    EXPECT_TRUE(pc::hostline::isSystemConsole(pty.slavePath, {other.slavePath, pty.slavePath}));
    EXPECT_TRUE(pc::hostline::isSystemConsole(alias, {pty.slavePath}));
    EXPECT_FALSE(pc::hostline::isSystemConsole(pty.slavePath, {other.slavePath, "/nonexistent"}));

    std::string error;
    EXPECT_FALSE(pc::hostline::openHostSerialLine(alias, {pty.slavePath}, error));
    EXPECT_NE(error.find("console"), std::string::npos) << error;
    EXPECT_TRUE(pc::hostline::openHostSerialLine(pty.slavePath, {other.slavePath}, error)) << error;

    // The real list always holds /dev/console, which is then found to be the console (by stat only).
    const std::vector<std::string> consoles = pc::hostline::systemConsoles();
    ASSERT_FALSE(consoles.empty());
    EXPECT_EQ(consoles[0], "/dev/console");
    struct stat st;
    if (::stat("/dev/console", &st) == 0 && S_ISCHR(st.st_mode)) {
        EXPECT_TRUE(pc::hostline::isSystemConsole("/dev/console", consoles));
    }
    ::unlink(alias.c_str());
    ::rmdir(dir);
}

TEST_F(HostSerialLineTest, ClosingTheMasterKillsTheLineWithOneMessage) {
    auto line = open();
    ASSERT_TRUE(line);
    testing::internal::CaptureStderr();
    pty.closeMaster();
    unsigned char byte;
    pc::Micros arrival;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(line->receive(100 + i, byte, arrival));
    line->transmit(0x05, 200);
    line->configure(pc::LineSettings{}, 210);
    EXPECT_FALSE(line->receive(300, byte, arrival));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line->descriptor(), -1);
    EXPECT_EQ(line->nextEvent(400), pc::kNever);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(pty.slavePath), std::string::npos) << said;
}

// --- The look for holders beside the run ----------------------------------------------------

// A look for holders held back until the test releases it, as one slowed by many ports opened at
// the same moment; it ends early when told to stop.
struct HeldSearch {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::vector<std::string> holders;
    std::atomic<bool> stopped{false};
    std::atomic<bool> returned{false};

    pc::hostline::HoldersSearch search() {
        return [this](const std::atomic<bool>& stop) {
            std::unique_lock<std::mutex> lock(mutex);
            while (!release && !stop)
                released.wait_for(lock, std::chrono::milliseconds(1));
            stopped = bool(stop);
            returned = true;
            return holders;
        };
    }
    // Finishes with `found` and waits until the look has taken the result.
    void finishAndWait(std::vector<std::string> found) {
        finish(std::move(found));
        while (!returned)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void finish(std::vector<std::string> found) {
        std::lock_guard<std::mutex> lock(mutex);
        holders = std::move(found);
        release = true;
        released.notify_all();
    }
};

void NoteEnd(pc::EndCause, int) {}

// Uses the line at machine times that move on until an end is requested or `ms` have passed.
bool UseUntilEndRequested(pc::Line& line, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    unsigned char byte;
    pc::Micros arrival;
    for (pc::Micros now = 1000; !pc::endRequested() && std::chrono::steady_clock::now() < deadline;
         now += 1000) {
        line.receive(now, byte, arrival);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pc::endRequested();
}

TEST_F(HostSerialLineTest, TheFirstBytesGoOutWhileTheLookIsUnderwayAndAHolderFoundEndsTheRun) {
    pc::setEndHandler(NoteEnd);  // records the request with its line; the test serves none
    HeldSearch held;
    std::string error;
    auto line = pc::hostline::openHostSerialLine(pty.slavePath, {}, error, false, held.search());
    ASSERT_TRUE(line) << error;
    auto* check = dynamic_cast<pc::PortCheck*>(line.get());
    ASSERT_TRUE(check);
    check->setPortLabel("COM2 (" + pty.slavePath + ")");
    line->transmit(0x1B, 10);
    line->transmit(0x13, 20);
    EXPECT_EQ(readFd(pty.master, 2, 2000), (Bytes{0x1B, 0x13}));
    EXPECT_FALSE(UseUntilEndRequested(*line, 20));

    held.finish({"cat (pid 41)", "thief (pid 42)"});
    ASSERT_TRUE(UseUntilEndRequested(*line, 5000));
    EXPECT_EQ(std::string(pc::endLine()),
              "tavrin: COM2 (" + pty.slavePath +
                  "): in use by another program, which holds it open without a lock: "
                  "cat (pid 41), thief (pid 42) (TAVRIN_SHARED=1 shares the port with it)");
    EXPECT_FALSE(held.stopped);
    pc::setEndHandler(nullptr);
}

// A holder found while a frame goes out lets the frame end first: the end is asked for only after
// a pause, and nothing more goes out then. The printer is never left with half a frame that the
// next run's first bytes would complete.
TEST_F(HostSerialLineTest, AHolderFoundInsideAFrameEndsTheRunOnlyOnceTheFrameIsOut) {
    pc::setEndHandler(NoteEnd);
    HeldSearch held;
    std::string error;
    auto line = pc::hostline::openHostSerialLine(pty.slavePath, {}, error, false, held.search());
    ASSERT_TRUE(line) << error;
    const pc::Micros character = pc::LineSettings().characterTime();
    pc::Micros now = 1000;
    line->transmit(0x02, now);
    held.finishAndWait({"thief (pid 42)"});
    unsigned char byte;
    pc::Micros arrival;
    for (unsigned char next : {0x04, 0x00, 0x1B, 0x13}) {
        line->receive(now + character / 2, byte, arrival);
        line->nextEvent(now + character / 2);
        now += character;
        line->transmit(next, now);
    }
    EXPECT_FALSE(pc::endRequested());
    EXPECT_EQ(readFd(pty.master, 5, 2000), (Bytes{0x02, 0x04, 0x00, 0x1B, 0x13}));

    line->receive(now + 25 * character, byte, arrival);
    EXPECT_TRUE(pc::endRequested());
    line->transmit(0x02, now + 26 * character);
    EXPECT_TRUE(readFd(pty.master, 1, 100).empty());
    pc::setEndHandler(nullptr);
}

TEST_F(HostSerialLineTest, OnASharedPortTheHoldersAreNamedOnceWhenAwaitedAndTheRunGoesOn) {
    HeldSearch held;
    std::string error;
    auto line = pc::hostline::openHostSerialLine(pty.slavePath, {}, error, true, held.search());
    ASSERT_TRUE(line) << error;
    held.finish({"thief (pid 42)"});
    testing::internal::CaptureStderr();
    pc::awaitPortChecks();
    pc::awaitPortChecks();
    line->transmit(0x05, 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tavrin: " + pty.slavePath +
                  ": shared with thief (pid 42), which holds it open without a lock " +
                  "(TAVRIN_SHARED=1)\n");
    EXPECT_FALSE(pc::endRequested());
    EXPECT_EQ(readFd(pty.master, 1, 2000), Bytes{0x05});
}

// A run that ends while the look is under way (a signal, a lost device) neither waits for it nor
// leaves it running: awaiting returns at once, and the line stops and joins it as it goes.
TEST_F(HostSerialLineTest, ARunEndingEarlyStopsTheLookWithoutWaitingForIt) {
    HeldSearch held;
    {
        std::string error;
        auto line = pc::hostline::openHostSerialLine(pty.slavePath, {}, error, false, held.search());
        ASSERT_TRUE(line) << error;
        pc::requestEnd(pc::EndCause::Signal, SIGTERM);
        const auto start = std::chrono::steady_clock::now();
        pc::awaitPortChecks();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(held.stopped);
    pc::awaitPortChecks();  // the line took its check with it
}

// The kernel buffer fills while nobody reads the master (EAGAIN); every byte must still arrive,
// in order, once the other end reads.
TEST_F(HostSerialLineTest, AFullOutputBufferDelaysBytesButLosesNone) {
    auto line = open();
    ASSERT_TRUE(line);
    Bytes bytes(300000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (unsigned char)(i * 7 + i / 251);
    Bytes got;
    std::atomic<bool> finished{false};
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = readFd(pty.master, bytes.size(), 5000);
        finished = true;
    });
    transmitAll(*line, bytes);
    // Whatever is still queued goes out as the line is used.
    unsigned char byte;
    pc::Micros arrival;
    for (int i = 0; i < 1000 && !finished; ++i) {
        line->receive(1, byte, arrival);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    ASSERT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
}

TEST(HostSerialLineTermios, FormatAndSpeedFollowTheUart) {
    struct Case {
        int dataBits;
        char parity;
        int stopBits;
        tcflag_t want;
    };
    const Case cases[] = {
        {8, 'N', 1, CS8},
        {7, 'E', 1, CS7 | PARENB},
        {7, 'O', 2, CS7 | PARENB | PARODD | CSTOPB},
        {5, 'N', 1, CS5},
        {6, 'M', 1, CS6 | PARENB | PARODD | CMSPAR},
        {8, 'S', 2, CS8 | PARENB | CMSPAR | CSTOPB},
    };
    termios cooked{};
    cooked.c_iflag = ICRNL | IXON | ISTRIP | PARMRK;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_cflag = CS7 | PARENB | CRTSCTS | HUPCL;
    cooked.c_cc[VMIN] = 1;
    for (const Case& c : cases) {
        pc::LineSettings s;
        s.dataBits = c.dataBits;
        s.parity = c.parity;
        s.stopBits = c.stopBits;
        const termios t = pc::hostline::rawTermios(cooked, s);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.want) << c.dataBits << c.parity;
        EXPECT_EQ(t.c_cflag & (CRTSCTS | CREAD | CLOCAL | HUPCL), tcflag_t(CREAD | CLOCAL | HUPCL));
        EXPECT_EQ(t.c_iflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
    }

    // The UART's speed is 115200 / divisor; the host gets the nearest standard one, never B0.
    const std::pair<unsigned long, unsigned long> speeds[] = {
        {115200, 115200}, {9600, 9600}, {57600, 57600}, {16457, 19200}, {10000, 9600}, {0, 50}, {1, 50},
    };
    for (const auto& [uart, host] : speeds)
        EXPECT_EQ(pc::hostline::nearestStandardSpeed(uart).baud, host) << uart;
    EXPECT_EQ(pc::hostline::nearestStandardSpeed(0).code, speed_t(B50));
}

// --- 2. TCP line -----------------------------------------------------------------------------

// A loopback server on an ephemeral port that accepts one connection in a thread, optionally
// runs a short handshake on it there, and then hands the connection to the test.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::function<void(int)> handshake = nullptr) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, (sockaddr*)&address, sizeof address) != 0 || ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, (sockaddr*)&address, &length) != 0)
            return;
        m_port = std::to_string(ntohs(address.sin_port));
        m_thread = std::thread([this, handshake] {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0)
                return;
            m_connection = ::accept(m_listener, nullptr, nullptr);
            if (m_connection >= 0 && handshake)
                handshake(m_connection);
        });
    }
    ~LoopbackServer() {
        join();
        closeConnection();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    const std::string& port() const { return m_port; }
    // The accepted connection, once the handshake is over.
    int connection() {
        join();
        return m_connection;
    }
    void closeConnection() {
        join();
        if (m_connection >= 0)
            ::close(m_connection);
        m_connection = -1;
    }

  private:
    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }
    int m_listener = -1;
    int m_connection = -1;
    std::string m_port;
    std::thread m_thread;
};

TEST(TcpLine, RawStreamCarriesEveryByteUnchangedAndDiesWithTheConnection) {
    LoopbackServer server;
    ASSERT_FALSE(server.port().empty());
    std::string error;
    auto line = pc::openTcpLine("127.0.0.1", server.port(), false, error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->name(), "tcp:127.0.0.1:" + server.port());
    const int peer = server.connection();
    ASSERT_GE(peer, 0);
    const Bytes bytes = touchyThenAllValues();

    pc::LineSettings fast;
    fast.baud = 115200;
    line->configure(fast, 1);  // a raw server keeps its own speed: nothing goes on the wire
    transmitAll(*line, bytes);
    EXPECT_EQ(readFd(peer, bytes.size() + 1, 500), bytes);
    writeFd(peer, bytes);
    EXPECT_EQ(receiveFromLine(*line, bytes.size(), 2000), bytes);

    testing::internal::CaptureStderr();
    server.closeConnection();
    EXPECT_TRUE(receiveFromLine(*line, 1, 1000).empty());
    line->transmit(0x01, 5000);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line->descriptor(), -1);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(line->name()), std::string::npos) << said;
}

TEST(TcpLine, UnreachableServerIsRefusedWithTheReason) {
    // A port just released by the kernel is closed: connect is refused at once.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(s, (sockaddr*)&address, sizeof address), 0);
    ASSERT_EQ(::getsockname(s, (sockaddr*)&address, &length), 0);
    ::close(s);
    std::string error;
    const std::string port = std::to_string(ntohs(address.sin_port));
    EXPECT_FALSE(pc::openTcpLine("127.0.0.1", port, false, error));
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_FALSE(pc::openTcpLine("no such host.invalid", "7000", false, error));
}

constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr unsigned char COMPORT = 44;

// A telnet server that reads the client's offer and answers it with `reply`.
std::function<void(int)> telnetHandshake(Bytes& offer, Bytes reply) {
    return [&offer, reply](int fd) {
        offer = readFd(fd, 9, 2000);
        writeFd(fd, reply);
    };
}

TEST(TcpLine, ComPortOptionCarriesSettingsAndEscapesIac) {
    Bytes offer;
    // The server agrees, and also asks for ECHO, which the client must decline.
    LoopbackServer server(telnetHandshake(offer, {IAC, DO, COMPORT, IAC, WILL, 0, IAC, DO, 0, IAC, DO, 1}));
    std::string error;
    auto line = pc::openTcpLine("127.0.0.1", server.port(), true, error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->name(), "rfc2217:127.0.0.1:" + server.port());
    const int peer = server.connection();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(offer, (Bytes{IAC, WILL, COMPORT, IAC, WILL, 0, IAC, DO, 0}));

    pc::LineSettings s;
    s.baud = 115200;
    s.dtr = s.rts = true;
    line->configure(s, 1);
    line->transmit(0xFF, 2);
    line->transmit(0x41, 3);
    const Bytes first = {
        IAC,  SB,   COMPORT, 5, 1,    IAC,  SE,                   // no flow control
        IAC,  SB,   COMPORT, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE,  // 115200 baud
        IAC,  SB,   COMPORT, 2, 8,    IAC,  SE,                   // 8 data bits
        IAC,  SB,   COMPORT, 3, 1,    IAC,  SE,                   // no parity
        IAC,  SB,   COMPORT, 4, 1,    IAC,  SE,                   // 1 stop bit
        IAC,  SB,   COMPORT, 5, 8,    IAC,  SE,                   // DTR on
        IAC,  SB,   COMPORT, 5, 11,   IAC,  SE,                   // RTS on
        0xFF, 0xFF, 0x41,                                         // data, 0xFF doubled
    };
    // The decline of ECHO comes as soon as the client has read the server's request: first or
    // with the data; take it out wherever it is.
    Bytes seen = readFd(peer, first.size() + 3, 1000);
    const Bytes decline = {IAC, WONT, 1};
    auto at = std::search(seen.begin(), seen.end(), decline.begin(), decline.end());
    ASSERT_NE(at, seen.end());
    seen.erase(at, at + 3);
    EXPECT_EQ(seen, first);

    // Only what changed goes again; a value holding 0xFF is doubled inside the subnegotiation.
    s.baud = 0x1FF;
    s.dtr = false;
    line->configure(s, 4);
    EXPECT_EQ(readFd(peer, 100, 300),
              (Bytes{IAC, SB, COMPORT, 1, 0, 0, 1, 0xFF, 0xFF, IAC, SE, IAC, SB, COMPORT, 5, 9, IAC, SE}));

    // From the server: doubled 0xFF, a NOP, a COM-PORT answer with a doubled 0xFF in it, and an
    // option offer, all around data.
    writeFd(peer, {0x42, IAC, IAC,  IAC, 241,  0x43, IAC,  SB,  COMPORT, 101, 0,   0,    IAC, IAC,  0x01,
                   IAC,  SE,  0x44, IAC, WILL, 3,    0x45, IAC, WONT,    0,   IAC, DONT, 7,   0x0D, 0x00});
    EXPECT_EQ(receiveFromLine(*line, 7, 1000), (Bytes{0x42, 0xFF, 0x43, 0x44, 0x45, 0x0D, 0x00}));
    EXPECT_EQ(readFd(peer, 100, 200), (Bytes{IAC, DO, 3}));  // suppress-go-ahead is welcome
}

TEST(TcpLine, ServerThatRefusesTheComPortOptionIsRefused) {
    Bytes offer;
    LoopbackServer server(telnetHandshake(offer, {IAC, DONT, COMPORT}));
    std::string error;
    EXPECT_FALSE(pc::openTcpLine("127.0.0.1", server.port(), true, error));
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

// --- 3. socat: a pty bridged to TCP ----------------------------------------------------------

TEST(SocatBridge, BytesFromThePtyReachTheTcpSideUnchanged) {
    if (::system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat is not installed";
    LoopbackServer server;
    ASSERT_FALSE(server.port().empty());
    char dir[] = "/tmp/hostlinesXXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string link = std::string(dir) + "/tty";
    const pid_t socat = ::fork();
    ASSERT_GE(socat, 0);
    if (socat == 0) {
        const std::string pty = "PTY,link=" + link + ",rawer";
        const std::string tcp = "TCP:127.0.0.1:" + server.port();
        ::execlp("socat", "socat", pty.c_str(), tcp.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    const int peer = server.connection();
    struct stat st;
    for (int i = 0; i < 200 && ::stat(link.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::string error;
    auto line = pc::openHostSerialLine(link, error);
    if (line && peer >= 0) {
        const Bytes bytes = touchyThenAllValues();
        transmitAll(*line, bytes);
        EXPECT_EQ(readFd(peer, bytes.size(), 2000), bytes);
        writeFd(peer, bytes);
        EXPECT_EQ(receiveFromLine(*line, bytes.size(), 2000), bytes);
    }
    line.reset();
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
    ::unlink(link.c_str());
    ::rmdir(dir);
    ASSERT_GE(peer, 0) << "socat did not connect";
    ASSERT_TRUE(error.empty()) << error;
}

// --- 4. The bound on what a line holds -------------------------------------------------------

// Floods `line` from `peer` (non-blocking) at one machine time: the peer writes until the kernel
// holds it back while the line hands out all it will. The kernel moves bytes on in its own time
// (a pty's buffers, TCP's window), so the flood ends only after a few quiet rounds of 20 ms. The
// bytes handed out.
std::size_t floodAt(pc::Line& line, int peer, const Bytes& chunk, pc::Micros now) {
    std::size_t taken = 0;
    // A line without a bound would take the flood for ever.
    const std::size_t enough = 4 * pc::Arrivals::kHeldBound;
    for (int quiet = 0; quiet < 3 && taken < enough;) {
        bool progress = false;
        while (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0 ||
               (errno == ENOTSOCK && ::write(peer, chunk.data(), chunk.size()) > 0))
            progress = true;
        unsigned char byte;
        pc::Micros arrival;
        while (line.receive(now, byte, arrival)) {
            EXPECT_EQ(byte, chunk[0] == IAC ? IAC : chunk[0]);
            ++taken;
            progress = true;
        }
        quiet = progress ? 0 : quiet + 1;
        if (!progress)
            ::poll(nullptr, 0, 20);
        // As the machine does when the descriptor it waits on is ready (the line reads on its own
        // only as its time moves on).
        if (line.descriptor() >= 0)
            line.descriptorReady(now);
    }
    return taken;
}

// A peer that sends without end, raw through a pty and as doubled IACs through the COM-PORT
// option: the line hands out what the wire can carry ahead of the machine's time up to its bound,
// then leaves the rest to the kernel, offers no descriptor, and names when it will read again;
// as the machine's time moves on it takes what the wire has carried meanwhile, and no more.
TEST(HostLineBound, AFloodingPeerIsHeldBackAtTheBound) {
    const std::size_t bound = pc::Arrivals::kHeldBound;
    pc::LineSettings fast;
    fast.baud = 115200;
    const pc::Micros second = 1000000;
    const std::size_t perSecond = 11520;  // 10-bit characters at 115200
    for (const bool telnet : {false, true}) {
        SCOPED_TRACE(telnet ? "rfc2217" : "pty");
        Pty pty;
        Bytes offer;
        std::unique_ptr<LoopbackServer> server;
        std::unique_ptr<pc::Line> line;
        std::string error;
        int peer = -1;
        if (telnet) {
            server = std::make_unique<LoopbackServer>(telnetHandshake(offer, {IAC, DO, COMPORT}));
            line = pc::openTcpLine("127.0.0.1", server->port(), true, error);
            peer = server->connection();
        } else {
            line = pc::openHostSerialLine(pty.slavePath, error);
            peer = pty.master;
        }
        ASSERT_TRUE(line) << error;
        ASSERT_GE(peer, 0);
        auto* held = dynamic_cast<pc::hostline::DescriptorLine*>(line.get());
        ASSERT_TRUE(held);
        line->configure(fast, 1000);
        const Bytes chunk(4096, telnet ? IAC : 0x5A);

        // "About" the bound: a read's count is rounded to whole characters of the wire.
        const std::size_t slack = 64;
        const std::size_t first = floodAt(*line, peer, chunk, 1000);
        EXPECT_LE(first, bound + slack);
        EXPECT_GE(first, bound - chunk.size());
        EXPECT_TRUE(held->holding());
        EXPECT_EQ(line->descriptor(), -1);
        const pc::Micros reopen = line->nextEvent(1000);
        EXPECT_GT(reopen, 1000u);
        EXPECT_LT(reopen, 1000 + 6 * second);

        // One second later the wire has carried a second's worth: that much room, and no more.
        const std::size_t next = floodAt(*line, peer, chunk, 1000 + second);
        EXPECT_LE(next, perSecond + slack);
        EXPECT_LE(held->held(1000 + second), bound + slack);
        // Once the wire has carried all of it, the line reads a whole bound again.
        EXPECT_GE(floodAt(*line, peer, chunk, 1000 + 60 * second), bound - chunk.size());
        EXPECT_FALSE(held->dead());
    }
}

// The machine's waits and sleeps end at once when the run is asked to end, however long they were
// to last; the sleep that does not wake for received bytes still ends for a line that hangs up.
// One request wakes one wait: the waits after it last their time again.
TEST(HostWaits, AnEndRequestOrAHangUpEndsTheWaitAtOnce) {
    using Clock = std::chrono::steady_clock;
    const auto took = [](const std::function<void()>& wait) {
        const Clock::time_point start = Clock::now();
        wait();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    const pc::Micros kLong = 5000000;
    const pc::Micros kShort = 20000;
    int quiet[2], talking[2];
    ASSERT_EQ(0, pipe(quiet));
    ASSERT_EQ(0, pipe(talking));
    ASSERT_EQ(1, write(talking[1], "x", 1));
    bool ready[1];

    // A request made before the wait began ends it too: nothing is lost between the two.
    pc::host::wakeWaits();
    EXPECT_LT(took([&] { pc::host::sleepFor(kLong, &talking[0], 1); }), 1000);
    // Bytes waiting on the line do not end the sleep.
    EXPECT_GE(took([&] { pc::host::sleepFor(kShort, &talking[0], 1); }), 19);

    std::thread request([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pc::host::wakeWaits();
    });
    int readyCount = -1;
    EXPECT_LT(took([&] { readyCount = pc::host::waitReady(&quiet[0], 1, kLong, ready); }), 1000);
    request.join();
    EXPECT_EQ(readyCount, 0);
    EXPECT_GE(took([&] { pc::host::waitReady(&quiet[0], 1, kShort, ready); }), 19);

    close(talking[1]);
    EXPECT_LT(took([&] { pc::host::sleepFor(kLong, &talking[0], 1); }), 1000);
    close(talking[0]);
    close(quiet[0]);
    close(quiet[1]);
}

}  // namespace
