// The built tavrin against peers and a trace sink that do their worst, in real time: nothing they
// do may grow its memory past 16 MiB or keep the run from ending with its true status.
//
//   1. Peers that answer the commands, then flood the transfer for 10 s: raw TCP, RFC 2217 with
//      nothing but doubled IACs, and a pseudo-terminal, side by side.
//   2. The wire trace into a FIFO that nobody reads while the run lasts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/run_binary.h"

namespace {

// The bound on tavrin's memory. Built with the address sanitizer, tavrin carries its shadow memory
// and its quarantine of freed blocks on top: the bound still shows, at a coarser scale (a line
// without one grows by hundreds of MiB a second).
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_TEST_ASAN 1
#endif
#endif
// What the wire trace may add to a run: its queue's bound of a few MiB (without one, a record of
// this test's MF alone took more than 24 MiB).
#ifdef TAVRIN_TEST_ASAN
constexpr long kMemoryBoundKiB = 160 * 1024;
constexpr long kTraceBoundKiB = 96 * 1024;
#else
constexpr long kMemoryBoundKiB = 16 * 1024;
constexpr long kTraceBoundKiB = 6 * 1024;
#endif

using Bytes = std::vector<unsigned char>;
constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, DONT = 254, DO = 253;

// VmHWM of a running process, in KiB; -1 when it cannot be read.
long peakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

void writeAll(int fd, const Bytes& bytes) {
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

// A printer gone wrong on a non-blocking descriptor: it answers every command frame with
// 06 00 00, and once it has answered the MF download command (ESC b) it sends `flood` over and
// over as fast as the descriptor takes it, until stopped. With `telnet` it first agrees to the
// COM-PORT option and reads the client's telnet commands out of the way.
class FloodingPeer {
  public:
    FloodingPeer(int fd, Bytes flood, bool telnet) : m_fd(fd), m_flood(std::move(flood)), m_telnet(telnet) {
        m_thread = std::thread([this] { run(); });
    }
    ~FloodingPeer() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool flooding() const { return m_flooding; }
    unsigned long long sent() const { return m_sent; }

  private:
    void run() {
        if (m_telnet)
            writeAll(m_fd, {IAC, DO, 44});
        Bytes frame;
        while (!m_stop) {
            unsigned char buffer[4096];
            const long n = ::read(m_fd, buffer, sizeof buffer);
            for (long i = 0; i < n; ++i)
                take(buffer[i], frame);
            if (m_flooding) {
                const long w = ::write(m_fd, m_flood.data(), m_flood.size());
                if (w > 0) {
                    m_sent += std::size_t(w);
                    continue;
                }
            }
            pollfd p{m_fd, short(POLLIN | (m_flooding ? POLLOUT : 0)), 0};
            ::poll(&p, 1, 10);
        }
    }

    // One byte from tavrin: telnet commands skipped, command frames answered.
    void take(unsigned char c, Bytes& frame) {
        if (m_telnet) {
            switch (m_state) {
                case 0:
                    if (c == IAC) {
                        m_state = 1;
                        return;
                    }
                    break;
                case 1:
                    m_state = c == SB ? 3 : (c >= WILL && c <= DONT) ? 2 : 0;
                    if (c != IAC)
                        return;
                    break;  // a doubled IAC is the data byte 0xFF
                case 2:
                    m_state = 0;
                    return;
                case 3:
                    m_state = c == IAC ? 4 : 3;
                    return;
                case 4:
                    m_state = c == SE ? 0 : 3;
                    return;
            }
        }
        if (frame.empty() && c != 0x02)
            return;
        frame.push_back(c);
        if (frame.size() >= 3 && frame.size() == 3u + frame[1] + 256u * frame[2]) {
            writeAll(m_fd, {0x06, 0x00, 0x00});
            if (frame.size() >= 5 && frame[3] == 0x1B && frame[4] == 'b')
                m_flooding = true;
            frame.clear();
        }
    }

    int m_fd;
    Bytes m_flood;
    bool m_telnet;
    int m_state = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_flooding{false};
    std::atomic<unsigned long long> m_sent{0};
    std::thread m_thread;
};

// A loopback listener on an ephemeral port.
struct Listener {
    int fd = -1;
    std::string port;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, (sockaddr*)&address, sizeof address) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, (sockaddr*)&address, &length) == 0)
            port = std::to_string(ntohs(address.sin_port));
    }
    ~Listener() { ::close(fd); }
    // The connection, non-blocking; -1 when none came within `ms`.
    int accept(int ms) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
};

std::vector<std::string> wiredTo(const std::string& com1, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env{"TAVRIN_COM1=" + com1, "TAVRIN_COM2=none", "TAVRIN_COM3=none",
                                 "TAVRIN_COM4=none"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// --- 1. Flooding peers -----------------------------------------------------------------------

TEST(BoundedRun, FloodingPeersOverTcpRfc2217AndAPtyLeaveMemoryFlatAndTheRunStoppable) {
    struct Case {
        const char* name = "";
        test::TempDir dir;
        std::unique_ptr<test::ChildProcess> run;
        std::unique_ptr<FloodingPeer> peer;
        int fd = -1;
    };
    // A peer still writing when its tavrin has gone gets EPIPE, not the signal.
    ::signal(SIGPIPE, SIG_IGN);
    Case cases[3];
    cases[0].name = "tcp";
    cases[1].name = "rfc2217";
    cases[2].name = "pty";
    Listener tcp, rfc2217;
    ASSERT_FALSE(tcp.port.empty());
    ASSERT_FALSE(rfc2217.port.empty());
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const std::string wirings[3] = {"tcp:127.0.0.1:" + tcp.port, "rfc2217:127.0.0.1:" + rfc2217.port, slave};
    for (int i = 0; i < 3; ++i)
        cases[i].run = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{TAVRIN_BINARY, "COM1", "out.mf", "3"}, cases[i].dir.path(),
            wiredTo(wirings[i]));
    cases[0].fd = tcp.accept(5000);
    cases[1].fd = rfc2217.accept(5000);
    cases[2].fd = master;
    ASSERT_GE(cases[0].fd, 0);
    ASSERT_GE(cases[1].fd, 0);
    // A flood of zeros never begins a package; one of doubled IACs is a flood of data bytes 0xFF.
    cases[0].peer = std::make_unique<FloodingPeer>(cases[0].fd, Bytes(65536, 0x00), false);
    cases[1].peer = std::make_unique<FloodingPeer>(cases[1].fd, Bytes(65536, IAC), true);
    cases[2].peer = std::make_unique<FloodingPeer>(cases[2].fd, Bytes(65536, 0x00), false);

    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (Case& c : cases) {
        EXPECT_TRUE(c.peer->flooding()) << c.name << ": the transfer never began";
        // Far more than the line may hold went out, or the peer was never held back.
        const long peak = peakKiB(c.run->pid());
        EXPECT_GT(peak, 0) << c.name;
        EXPECT_LT(peak, kMemoryBoundKiB)
            << c.name << ": VmHWM " << peak << " KiB after " << c.peer->sent() << " bytes of flood";
        c.run->signal(SIGTERM);
    }
    for (Case& c : cases) {
        ASSERT_TRUE(c.run->finish(10000)) << c.name << ": still running after SIGTERM";
        c.peer->stop();
        EXPECT_EQ(c.run->code, 1) << c.name << "\n" << c.run->err;
        EXPECT_EQ(c.dir.read("TAVRIN.RET"), "1") << c.name;
        EXPECT_NE(c.run->err.find("SIGTERM"), std::string::npos) << c.name << "\n" << c.run->err;
    }
    ::close(cases[0].fd);
    ::close(cases[1].fd);
    ::close(master);
}

// --- 2. The trace into a FIFO nobody reads ---------------------------------------------------

TEST(BoundedRun, TraceIntoAFifoNobodyReadsDropsCountsAndLetsTheRunEnd) {
    test::TempDir dir;
    const std::string fifo = dir.file("wire.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading, and read only once the run is over.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    dir.write("printer.json", R"({"memories": {"mf_random_size": 524288, "mf_random_seed": 3}})");
    // The same run without the trace first: its peak is what the trace may add to.
    {
        test::TempDir plainDir;
        test::ChildProcess plain({TAVRIN_BINARY, "COM1", "out.mf", "3"}, plainDir.path(),
                                 wiredTo("sim:" + dir.file("printer.json")));
        ASSERT_TRUE(plain.finish(60000));
        ASSERT_EQ(plain.code, 0) << plain.err;
    }
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    const long plainPeak = usage.ru_maxrss;
    test::ChildProcess run({TAVRIN_BINARY, "COM1", "out.mf", "3"}, dir.path(),
                           wiredTo("sim:" + dir.file("printer.json"), {"TAVRIN_TRACE=" + fifo}));
    // The run's own end is when TAVRIN.RET takes its status, in place of the provisional 1 that it
    // holds from the run's start; the process must follow within about 2 s.
    const auto statusWritten = [&dir] { return dir.exists("TAVRIN.RET") && dir.read("TAVRIN.RET") != "1"; };
    const auto start = std::chrono::steady_clock::now();
    long peak = 0;
    while (!statusWritten() && std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        peak = std::max(peak, peakKiB(run.pid()));
        usleep(5000);
    }
    peak = std::max(peak, peakKiB(run.pid()));
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(statusWritten());
    ASSERT_TRUE(run.finish(10000));
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    EXPECT_LT(after, 2.0) << "the process outlived its run";
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(dir.read("TAVRIN.RET"), "0");
    EXPECT_EQ(dir.read("out.mf").size(), 524288u);
    EXPECT_LT(peak, plainPeak + kTraceBoundKiB) << "KiB, against " << plainPeak << " KiB without the trace";

    // The count on stderr, and the same count closing what the FIFO holds.
    const std::string head = "tavrin: TAVRIN_TRACE (" + fifo + "): ";
    const std::size_t at = run.err.find(head);
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string count =
        run.err.substr(at + head.size(), run.err.find(' ', at + head.size()) - at - head.size());
    ASSERT_FALSE(count.empty());
    ASSERT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(head + count + " records dropped: the trace fell behind the wire\n"),
              std::string::npos)
        << run.err;
    std::string trace;
    char buffer[65536];
    long n;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
        trace.append(buffer, std::size_t(n));
    ::close(reader);
    const std::string closing = "# " + count + " records dropped: the trace fell behind the wire\n";
    ASSERT_GE(trace.size(), closing.size());
    EXPECT_EQ(trace.substr(trace.size() - closing.size()), closing);
    // The record before the note is whole: the trace is cut between records, never inside one.
    const std::string before = trace.substr(0, trace.size() - closing.size());
    const std::string last = before.substr(before.rfind('\n', before.size() - 2) + 1);
    // "   0.579758 COM1 < 41\n": a time with six decimals, the port, the way, one byte in hex.
    const std::size_t dot = last.find('.');
    EXPECT_TRUE(dot != std::string::npos && last.size() == dot + 18 &&
                last.compare(dot + 7, 4, " COM") == 0 && std::strchr("<>", last[dot + 13]) &&
                std::isxdigit((unsigned char)last[dot + 15]) &&
                std::isxdigit((unsigned char)last[dot + 16]) && last.back() == '\n')
        << last;
    // Every record is either in the FIFO or counted: the MF brings more than its size in bytes.
    const unsigned long long lines = std::count(trace.begin(), trace.end(), '\n') - 1;
    EXPECT_GT(lines + std::stoull(count), 524288ull);
    EXPECT_EQ(trace.compare(0, 5, "   0."), 0) << trace.substr(0, 40);
}

// A trace that cannot be had costs the run nothing but one line: whatever stands at its name, the
// download's status, TAVRIN.RET and what stood there are as they were.
TEST(BoundedRun, TraceThatCannotBeOpenedOrWrittenLeavesTheRunItsStatus) {
    struct Case {
        const char* what;
        std::string name;  // in the run's directory, or an absolute path
        const char* said;
    };
    const Case cases[] = {
        {"a full device", "/dev/full", "cannot be written"},
        {"a missing directory", "missing/wire.trace", "cannot be opened"},
        {"a link to another file", "link.trace", "cannot be opened: a symbolic link"},
        {"a dangling link", "dangling.trace", "cannot be opened: a symbolic link"},
        {"another user's file", "other.trace", "cannot be opened: owned by another user"},
        {"a FIFO nobody has open", "wire.fifo", "cannot be opened: a FIFO that nobody reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        dir.write("victim", "keep");
        ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("link.trace").c_str()), 0);
        ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dir.file("dangling.trace").c_str()), 0);
        ASSERT_EQ(::mkfifo(dir.file("wire.fifo").c_str(), 0600), 0);
        dir.write("other.trace", "keep");
        if (c.name == "other.trace" &&
            (::geteuid() != 0 || ::chown(dir.file("other.trace").c_str(), 65534, 65534) != 0))
            continue;  // only root can give a file away
        const std::string path = c.name[0] == '/' ? c.name : dir.file(c.name);
        test::ChildProcess run({TAVRIN_BINARY, "COM1", "out.mf", "3"}, dir.path(),
                               wiredTo("sim", {"TAVRIN_TRACE=" + path}));
        ASSERT_TRUE(run.finish(30000));
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(dir.read("TAVRIN.RET"), "0");
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find("TAVRIN_TRACE (" + path + "): " + c.said), std::string::npos) << run.err;
        EXPECT_EQ(dir.read("victim"), "keep");
        EXPECT_EQ(dir.read("other.trace"), "keep");
        EXPECT_FALSE(dir.exists("nothing"));
    }
}

}  // namespace
