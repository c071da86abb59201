// The wire trace (TAVRIN_TRACE): every byte each way on every COM port, with its time.
//
// One line per byte: "   1.234567 COM1 > 1B" (seconds of machine time, port, '>' sent or '<'
// received, the byte in hex). Recording costs the program a few nanoseconds per byte: records go
// into a memory buffer, and a writer thread of the trace's own formats and writes them in large
// pieces, so a slow disk never holds up the reception of a package. close() (and the destructor)
// writes whatever is still buffered, so the trace is complete on every orderly way out, exit()
// included (the machine built from the environment is destroyed at exit).
#ifndef PLATFORM_TRACE_H
#define PLATFORM_TRACE_H

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/line.h"

namespace pc {

class WireTrace {
  public:
    // Null when `path` cannot be created.
    static WireTrace* create(const std::string& path);
    ~WireTrace();
    WireTrace(const WireTrace&) = delete;
    WireTrace& operator=(const WireTrace&) = delete;

    void record(int com, bool transmitted, unsigned char byte, Micros time);
    // Writes everything recorded so far and stops the writer. Later records are dropped.
    void close();

  private:
    struct Record {
        Micros time;
        unsigned char com;  // 1..4
        bool transmitted;
        unsigned char byte;
    };
    explicit WireTrace(std::FILE* file);
    void run();
    void write(const std::vector<Record>& records);

    std::FILE* m_file;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Record> m_pending;  // recorded, not yet taken by the writer
    bool m_closing = false;
    bool m_closed = false;
    std::thread m_writer;
};

}  // namespace pc

#endif
