// The file the wire trace (trace.h) writes into, on this host: opened by the trace's rules,
// written without blocking. One implementation per host: platform/posix/trace_sink.cpp and
// platform/windows/trace_sink.cpp. Called from the trace's writer thread, except open().
#ifndef PLATFORM_TRACE_SINK_H
#define PLATFORM_TRACE_SINK_H

#include <cstddef>
#include <memory>
#include <string>

namespace pc {

class TraceSink {
  public:
    // Null with the reason in `error` when `path` cannot be opened for the trace (trace.h).
    static std::unique_ptr<TraceSink> open(const std::string& path, std::string& error);
    virtual ~TraceSink() {}

    // Writes up to `count` bytes that the sink takes at once: with keepReserve, a pipe is left
    // room for the closing piece. The bytes written; 0 when the sink takes nothing now; -1 when
    // it failed, with a code for traceErrorText() in `error`. Closed when destroyed.
    virtual long write(const char* data, std::size_t count, bool keepReserve, int& error) = 0;
    // Waits at most `ms` milliseconds for the sink to take bytes again.
    virtual void wait(int ms, bool keepReserve) = 0;
};

// What a failure's code (TraceSink::write) means.
std::string traceErrorText(int error);

// Keeps the host's signals off the calling thread (the trace's writer).
void quietTraceThread();

}  // namespace pc

#endif
