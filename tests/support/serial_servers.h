// Serial servers in front of ecfsim's pseudo-terminal for the real-time tests: ser2net (run by
// hand on loopback with the test's own configuration, never as the system service) and
// python3-serial's example RFC 2217 server, and a watch on the speeds the pty is set to.
#ifndef TESTS_SUPPORT_SERIAL_SERVERS_H
#define TESTS_SUPPORT_SERIAL_SERVERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/run_binary.h"

namespace test {

inline const char* const kSer2net = "/usr/sbin/ser2net";

// A serial server run by the test on 127.0.0.1:port: started with `argv`, awaited until it
// listens, and ended with `endSignal` when the object goes.
class ServerProcess {
  public:
    int port = FreePort();

  protected:
    void start(const std::vector<std::string>& argv, const std::string& dir, int endSignal) {
        m_endSignal = endSignal;
        m_process.reset(new ChildProcess(argv, dir));
        for (int i = 0; i < 250 && !Listening(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~ServerProcess() {
        if (!m_process)
            return;
        m_process->signal(m_endSignal);
        m_process->finish(3000);
    }

  private:
    std::unique_ptr<ChildProcess> m_process;
    int m_endSignal = SIGTERM;
};

// ser2net in the foreground with one connection from 127.0.0.1:port to the device; `accepter`
// names the protocol stack ("tcp(nodelay)" raw, "telnet(rfc2217),tcp(nodelay)"), `options` are
// further lines of the connection ("    timeout: 2\n").
class Ser2net : public ServerProcess {
  public:
    Ser2net(const TempDir& dir, const std::string& accepter, const std::string& device,
            const std::string& options = "") {
        const std::string config = dir.file("ser2net.yaml");
        dir.write("ser2net.yaml",
                  "connection: &printer\n"
                  "    accepter: " +
                      accepter + ",127.0.0.1," + std::to_string(port) +
                      "\n"
                      "    enable: on\n" +
                      options + "    connector: serialdev," + device + ",9600n81,local\n");
        start({kSer2net, "-n", "-d", "-c", config}, dir.path(), SIGTERM);
    }
};

// Every speed the pty's settings go through while it is watched, in order, without repeats.
class SpeedWatch {
  public:
    explicit SpeedWatch(const std::string& pty) : m_fd(open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                termios t{};
                if (m_fd >= 0 && tcgetattr(m_fd, &t) == 0) {
                    const speed_t s = cfgetospeed(&t);
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_speeds.empty() || m_speeds.back() != s)
                        m_speeds.push_back(s);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~SpeedWatch() {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    std::vector<speed_t> speeds() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_speeds;
    }

  private:
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<speed_t> m_speeds;
    std::thread m_thread;
};

// python3-serial's example RFC 2217 server on 127.0.0.1:port in front of the device
// (support/rfc2217_example_server.py).
class ExampleRfc2217Server : public ServerProcess {
  public:
    static constexpr const char* kPython = "/usr/bin/python3";
    static constexpr const char* kExample = "/usr/share/doc/python3-serial/examples/rfc2217_server.py";
    static bool Installed() { return access(kPython, X_OK) == 0 && access(kExample, R_OK) == 0; }

    ExampleRfc2217Server(const TempDir& dir, const std::string& device) {
        start({kPython, std::string(TAVRIN_TEST_SOURCE_DIR) + "/support/rfc2217_example_server.py", "-p",
               std::to_string(port), device},
              dir.path(), SIGINT);
    }
};

}  // namespace test

#endif
