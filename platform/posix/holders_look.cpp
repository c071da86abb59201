// The look for holders beside the run (holders_look.h).
#include "platform/posix/holders_look.h"

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <system_error>
#include <utility>

#include "platform/host/common/end_requests.h"
#include "platform/host/common/messages.h"
#include "platform/posix/serial_diagnosis.h"

namespace pc {
namespace hostline {

namespace {

// How long one step of await() waits before it looks whether an end was requested meanwhile (a
// signal): the run that ends early does not wait for the look.
constexpr std::chrono::milliseconds kAwaitStep{20};

}  // namespace

HoldersLook::HoldersLook(std::string path, bool shared, HoldersSearch search)
    : m_path(std::move(path)), m_label(m_path), m_shared(shared) {
    try {
        m_thread = std::thread([this, search] {
            // Signals are the program's: one that landed here would not interrupt the wait of the
            // thread that serves the line. The look's helper threads inherit the mask.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            run(search);
        });
    } catch (const std::system_error&) {
        run(search);  // no thread to be had: the look is made now, as before the first byte
    }
}

HoldersLook::~HoldersLook() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void HoldersLook::run(const HoldersSearch& search) {
    std::vector<std::string> holders = search(m_stop);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holders = std::move(holders);
    m_done.store(true, std::memory_order_release);
    m_doneSignal.notify_all();
}

void HoldersLook::poll() {
    if (m_told || !done())
        return;
    m_told = true;
    if (m_holders.empty())
        return;
    const std::string names = join(m_holders);
    if (m_shared) {
        message("tavrin: %s: shared with %s, which holds it open without a lock (TAVRIN_SHARED=1)",
                m_path.c_str(), names.c_str());
        return;
    }
    const std::string line = "tavrin: " + m_label +
                             ": in use by another program, which holds it open without a lock: " + names +
                             " (TAVRIN_SHARED=1 shares the port with it)";
    requestEnd(EndCause::PortRefused, 0, line.c_str());
}

void HoldersLook::await() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!done() && !endRequested())
        m_doneSignal.wait_for(lock, kAwaitStep);
    lock.unlock();
    poll();
}

}  // namespace hostline
}  // namespace pc
