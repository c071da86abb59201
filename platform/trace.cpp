/*
 * Buffers trace records in memory and has a writer thread turn them into text lines in the file.
 * record() appends under the mutex; run() swaps the buffer out under the same mutex and formats
 * and writes with it released, so recording does not wait for the disk. close() stops the thread
 * before it closes the file.
 */
#include "platform/trace.h"

#include <chrono>

namespace pc {

namespace {
// The writer takes what has piled up at least this often, or sooner when this many records wait.
constexpr auto kWriterPeriod = std::chrono::milliseconds(100);
constexpr std::size_t kWakeAt = 16384;
}  // namespace

WireTrace* WireTrace::create(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    return file ? new WireTrace(file) : nullptr;
}

WireTrace::WireTrace(std::FILE* file) : m_file(file) {
    m_pending.reserve(kWakeAt);
    m_writer = std::thread([this] { run(); });
}

WireTrace::~WireTrace() {
    close();
}

void WireTrace::record(int com, bool transmitted, unsigned char byte, Micros time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closing)
        return;
    m_pending.push_back(Record{time, static_cast<unsigned char>(com), transmitted, byte});
    // Equality, not >=, wakes the writer once per fill; later records only append until the buffer
    // is taken.
    if (m_pending.size() == kWakeAt)
        m_wake.notify_one();
}

void WireTrace::close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // This lets the destructor follow an explicit close() without a second join or fclose.
        if (m_closed)
            return;
        m_closed = true;
        m_closing = true;
    }
    m_wake.notify_one();
    if (m_writer.joinable())
        m_writer.join();
    std::fclose(m_file);
    m_file = nullptr;
}

void WireTrace::run() {
    std::vector<Record> taken;
    taken.reserve(kWakeAt);
    for (;;) {
        bool last;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait_for(lock, kWriterPeriod, [this] { return m_closing || m_pending.size() >= kWakeAt; });
            // The swap hands the emptied vector back with its capacity. Since m_closing is read
            // under the same lock and record() drops everything after it is set, the last batch is
            // complete.
            taken.swap(m_pending);
            last = m_closing;
        }
        write(taken);
        taken.clear();
        if (last)
            break;
    }
    std::fflush(m_file);
}

void WireTrace::write(const std::vector<Record>& records) {
    if (records.empty())
        return;
    std::string text;
    text.reserve(records.size() * 24);
    char line[48];
    for (const Record& r : records) {
        // A time of 12000345 is split into 12 and 000345 and prints as "  12.000345".
        const int n = std::snprintf(line, sizeof line, "%4llu.%06llu COM%u %c %02X\n",
                                    static_cast<unsigned long long>(r.time / 1000000),
                                    static_cast<unsigned long long>(r.time % 1000000), unsigned(r.com),
                                    r.transmitted ? '>' : '<', unsigned(r.byte));
        text.append(line, std::size_t(n));
    }
    std::fwrite(text.data(), 1, text.size(), m_file);
    std::fflush(m_file);
}

}  // namespace pc
