// The look for other programs that hold a port's device open without a lock (lockFreeHoldersOf in
// serial_diagnosis.h), run beside the run rather than before its first byte.
//
// The look takes a pass over every process of the host, and many ports opened at the same moment
// (a bench downloading a fleet of printers) make each pass slow: made at open, it held each run
// back for that long before its first request. So it starts on a thread of its own when the port
// is opened and the run goes on meanwhile; the port's line acts on the result at its first use
// after the look is done, and the run awaits it (awaitPortChecks, port_checks.h) before it asks the
// printer for a transfer, before it stores the first package it received and before it ends with
// status 0. Its states:
//
//   Looking --the pass ends--> Done --acted on (poll or await)--> Told
//
// Told acts once: holders found on a port not shared ask for the end of the run (PortRefused) with
// the line a port refused at open has; on a shared port (TAVRIN_SHARED=1) they are named in one
// line and the run goes on. Destroying the look (every way the run ends) stops the pass within a
// process and joins its thread; only the look's own members are shared with the thread.
#ifndef PLATFORM_POSIX_HOLDERS_LOOK_H
#define PLATFORM_POSIX_HOLDERS_LOOK_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pc {
namespace hostline {

// The programs that hold the device open without a lock, as "NAME (pid N)"; it goes no further
// once `stop` is set.
typedef std::function<std::vector<std::string>(const std::atomic<bool>& stop)> HoldersSearch;

class HoldersLook {
  public:
    // Starts `search` on its own thread (or runs it here when no thread can be had). `path` is the
    // device as the wiring names it; `shared` is TAVRIN_SHARED=1.
    HoldersLook(std::string path, bool shared, HoldersSearch search);
    ~HoldersLook();
    HoldersLook(const HoldersLook&) = delete;
    HoldersLook& operator=(const HoldersLook&) = delete;

    // What the refusal line calls the port ("COM1 (/dev/ttyUSB0)"); the path until it is named.
    void setPortLabel(const std::string& label) { m_label = label; }
    // Acts on the result when the look is done; returns at once otherwise.
    void poll();
    // Waits for the look to be done, or for an end to be requested meanwhile, then polls.
    void await();
    bool done() const { return m_done.load(std::memory_order_acquire); }
    // Acted on, and it asked for the end of the run: the port may not be used.
    bool refused() const { return m_told && !m_shared && !m_holders.empty(); }

  private:
    void run(const HoldersSearch& search);

    std::string m_path;
    std::string m_label;
    bool m_shared;
    bool m_told = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::vector<std::string> m_holders;  // written by the thread before m_done
    std::mutex m_mutex;
    std::condition_variable m_doneSignal;
    std::thread m_thread;
};

}  // namespace hostline
}  // namespace pc

#endif
