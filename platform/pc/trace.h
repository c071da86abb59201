// The wire trace (TAVRIN_TRACE): every byte each way on every COM port, with its time.
//
// One line per byte: "   1.234567 COM1 > 1B" (seconds of machine time, port, '>' sent or '<'
// received, the byte in hex). Recording costs the program a few nanoseconds per byte: records go
// into a memory queue, and a writer thread of the trace's own formats and writes them in large
// pieces, so a slow sink never holds up the reception of a package.
//
// The trace never costs the download:
// - The queue holds at most kQueueBound records (2 MiB). A record that comes while it is full is
//   dropped and counted; so are those still unwritten when close() gives up. The count ends the
//   trace as one line "# N records dropped: the trace fell behind the wire" and is said on stderr.
// - The sink is written without blocking: a sink that takes nothing (a FIFO nobody reads, a
//   stopped terminal) only makes records drop. Into a FIFO the writer keeps two pages of the
//   pipe free, so the closing line and the last piece still fit when the reader comes later.
// - A sink that fails (a full disk, /dev/full, a reader gone) stops the trace: one stderr line at
//   the end says so; the run goes on, and its status is the download's.
// - close() writes what is queued for about 1 s at most, then stops the writer; a writer held up
//   in the kernel longer than that is left behind, and the process ends without it.
//
// The file is opened without following a link, created when it does not exist yet (O_EXCL) and
// otherwise must belong to the user running the program (a device node excepted: only the system
// makes those); a link, another user's file, a FIFO nobody has open, or a directory that does
// not exist refuses the trace with the reason.
#ifndef PLATFORM_TRACE_H
#define PLATFORM_TRACE_H

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "platform/host/line.h"

namespace pc {

class TraceSink;

class WireTrace {
  public:
    static constexpr std::size_t kQueueBound = 131072;

    // Null with the reason in `error` when `path` cannot be opened for the trace (see above).
    static std::unique_ptr<WireTrace> create(const std::string& path, std::string& error);
    ~WireTrace();
    WireTrace(const WireTrace&) = delete;
    WireTrace& operator=(const WireTrace&) = delete;

    void record(int com, bool transmitted, unsigned char byte, Micros time);
    // Writes what is queued (for about 1 s at most) and stops the writer; says on stderr when
    // records were dropped or the trace could not be written. Later records are dropped.
    void close();

    // Records dropped so far (the closing count once close() has returned).
    unsigned long long dropped() const;

    struct Shared;

  private:
    WireTrace(std::unique_ptr<TraceSink> sink, std::string path);

    std::shared_ptr<Shared> m_shared;
    std::thread m_writer;
    bool m_closed = false;
};

}  // namespace pc

#endif
