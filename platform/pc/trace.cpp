#include "platform/pc/trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host/common/messages.h"
#include "platform/host/trace_sink.h"

namespace pc {

namespace {

typedef std::chrono::steady_clock Clock;

// The writer takes what has piled up at least this often, or sooner when this many records wait.
constexpr auto kWriterPeriod = std::chrono::milliseconds(100);
constexpr std::size_t kWakeAt = 16384;
// Records formatted at a time: the text in hand stays about 100 KiB.
constexpr std::size_t kSlice = 4096;
// The sink is written in whole pages: into a pipe, each such write fills one of its buffers.
constexpr std::size_t kPage = 4096;
// How long close() lets the writer go on, how long the closing line may take after that, and how
// long close() waits for the writer in all.
constexpr auto kCloseWrite = std::chrono::milliseconds(850);
constexpr auto kCloseLine = std::chrono::milliseconds(100);
constexpr auto kCloseWait = std::chrono::milliseconds(1050);
// One wait for a sink that takes nothing.
constexpr int kSinkWaitMs = 20;

struct Record {
    Micros time;
    unsigned char com;  // 1..4
    bool transmitted;
    unsigned char byte;
};

}  // namespace

struct WireTrace::Shared {
    std::unique_ptr<TraceSink> sink;
    std::string path;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::vector<Record> pending;  // recorded, not yet taken by the writer
    unsigned long long dropped = 0;
    bool closing = false;
    bool done = false;  // the writer has written its last and closed the sink
    Clock::time_point deadline;
    std::atomic<bool> closingFlag{false};
    std::atomic<int> error{0};  // the sink's first failure; from then on nothing is written
    char lastWritten = '\n';

    bool pastDeadline() const { return closingFlag.load() && Clock::now() >= deadline; }

    // Writes `count` bytes, waiting for the sink as long as `until` allows. The number written;
    // short when the sink failed or `until` said stop.
    template <typename Until>
    std::size_t put(const char* data, std::size_t count, bool keepReserve, Until until) {
        std::size_t done = 0;
        while (done < count && error.load() == 0) {
            int code = 0;
            const long n = sink->write(data + done, count - done, keepReserve, code);
            if (n > 0) {
                done += std::size_t(n);
                lastWritten = data[done - 1];
                continue;
            }
            if (n < 0) {
                error = code;
                break;
            }
            if (until())
                break;
            sink->wait(kSinkWaitMs, keepReserve);
        }
        return done;
    }

    // Writes the whole pages of `text` and keeps the rest; false when the trace must stop
    // writing (the sink failed, or close() has waited long enough).
    bool drain(std::string& text) {
        std::size_t pages = text.size() / kPage * kPage;
        const std::size_t n = put(text.data(), pages, true, [this] { return pastDeadline(); });
        text.erase(0, n);
        return n == pages;
    }

    // The closing piece: what is left of the text and the count of records dropped.
    void finish(std::string& text, bool stopped) {
        if (stopped) {
            // What could not go out is lost with its records, but for the rest of a record that
            // went out in part: it goes out whole, and the closing line starts on a line of its own.
            const std::size_t end = text.find('\n');
            const std::size_t keep = lastWritten != '\n' && end != std::string::npos ? end + 1 : 0;
            std::lock_guard<std::mutex> lock(mutex);
            dropped += std::size_t(std::count(text.begin() + std::ptrdiff_t(keep), text.end(), '\n'));
            text.erase(keep);
            if (keep == 0 && lastWritten != '\n')
                text = "\n";
        }
        unsigned long long count;
        {
            std::lock_guard<std::mutex> lock(mutex);
            count = dropped;
        }
        if (count > 0) {
            char line[96];
            std::snprintf(line, sizeof line, "# %llu records dropped: the trace fell behind the wire\n",
                          count);
            text += line;
        }
        const Clock::time_point until = std::max(deadline, Clock::now()) + kCloseLine;
        put(text.data(), text.size(), false, [until] { return Clock::now() >= until; });
    }
};

std::unique_ptr<WireTrace> WireTrace::create(const std::string& path, std::string& error) {
    std::unique_ptr<TraceSink> sink = TraceSink::open(path, error);
    // The constructor is private, hence no make_unique.
    return sink ? std::unique_ptr<WireTrace>(new WireTrace(std::move(sink), path)) : nullptr;
}

WireTrace::WireTrace(std::unique_ptr<TraceSink> sink, std::string path)
    : m_shared(std::make_shared<Shared>()) {
    Shared& s = *m_shared;
    s.sink = std::move(sink);
    s.path = std::move(path);
    s.pending.reserve(kQueueBound);
    // The writer holds its own share of the state: close() may leave it behind.
    std::shared_ptr<Shared> shared = m_shared;
    m_writer = std::thread([shared] {
        quietTraceThread();
        Shared& s = *shared;
        std::vector<Record> taken;
        taken.reserve(kQueueBound);
        std::string text;
        bool last = false;
        bool stopped = false;
        while (!last && !stopped) {
            {
                std::unique_lock<std::mutex> lock(s.mutex);
                s.wake.wait_for(lock, kWriterPeriod,
                                [&s] { return s.closing || s.pending.size() >= kWakeAt; });
                taken.swap(s.pending);
                last = s.closing;
            }
            std::size_t i = 0;
            char line[48];
            while (i < taken.size() && !stopped) {
                const std::size_t end = std::min(taken.size(), i + kSlice);
                for (; i < end; ++i) {
                    const Record& r = taken[i];
                    const int n = std::snprintf(line, sizeof line, "%4llu.%06llu COM%u %c %02X\n",
                                                static_cast<unsigned long long>(r.time / 1000000),
                                                static_cast<unsigned long long>(r.time % 1000000),
                                                unsigned(r.com), r.transmitted ? '>' : '<', unsigned(r.byte));
                    text.append(line, std::size_t(n));
                }
                stopped = !s.drain(text);
            }
            if (i < taken.size()) {
                std::lock_guard<std::mutex> lock(s.mutex);
                s.dropped += taken.size() - i;
            }
            taken.clear();
        }
        if (stopped) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.dropped += s.pending.size();
            s.pending.clear();
            s.closing = true;  // nothing more is taken
        }
        if (s.error.load() == 0)
            s.finish(text, stopped);
        s.sink.reset();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.done = true;
        s.finished.notify_all();
    });
}

WireTrace::~WireTrace() {
    close();
}

void WireTrace::record(int com, bool transmitted, unsigned char byte, Micros time) {
    Shared& s = *m_shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closing)
        return;
    if (s.pending.size() >= kQueueBound || s.error.load() != 0) {
        ++s.dropped;
        return;
    }
    s.pending.push_back(Record{time, static_cast<unsigned char>(com), transmitted, byte});
    if (s.pending.size() == kWakeAt)
        s.wake.notify_one();
}

unsigned long long WireTrace::dropped() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->dropped;
}

void WireTrace::close() {
    if (m_closed)
        return;
    m_closed = true;
    Shared& s = *m_shared;
    bool finished;
    unsigned long long count;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.closing = true;
        s.deadline = Clock::now() + kCloseWrite;
        s.closingFlag = true;
        s.wake.notify_one();
        finished = s.finished.wait_for(lock, kCloseWait, [&s] { return s.done; });
        if (!finished)
            s.dropped += s.pending.size();
        count = s.dropped;
    }
    if (finished)
        m_writer.join();
    else
        m_writer.detach();  // held up in the kernel: it ends with the process
    if (const int error = s.error.load())
        message("tavrin: TAVRIN_TRACE (%s): cannot be written: %s; the trace is incomplete", s.path.c_str(),
                traceErrorText(error).c_str());
    else if (count > 0 || !finished)
        message("tavrin: TAVRIN_TRACE (%s): %llu records dropped: the trace fell behind the wire",
                s.path.c_str(), count);
}

}  // namespace pc
