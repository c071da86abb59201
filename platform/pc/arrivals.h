// The bytes a host line has received, with the times they came off the wire: what the host serial
// line and the TCP line share on every host (platform/posix/, platform/windows/).
//
// A host line looks at its host now and then, and each look reads in one go what has come since
// the look before. Arrivals gives those bytes back their arrival times and hands them out in order:
//
//   room = beginRead(now)       the look starts: how many bytes it may read (0: the bound is held)
//   add(byte) ...               each byte it read, at most `room` in all
//   endRead(now)                the look took what was there: its bytes are stamped
//   take(byte, arrival) ...     hands them out, oldest first, one per receive()
//
// Stamps. The bytes of one look came since the previous look (endRead), back to back at the wire's
// speed and format (setWire): the i-th is stamped first + wireTime(i), never before the previous
// look nor closer than one character to the byte before. Where the line was quiet at the previous
// look (its last byte more than one character and kBusySlack before it), they came as late as they
// can have: the last one at this look. Where it was still busy, they go on right behind the byte
// before: a program held up while a package came in sees the rest of it close behind its start,
// not after a silence as long as the hold-up, which the line never had. A burst faster than the
// wire runs on past the look's time.
//
// The bound. What a line holds is the bytes added and not yet taken, and those taken whose arrival
// time lies ahead of the machine's time (a burst faster than the wire is clocked in at the wire's
// pace, so a flooding peer runs ahead of the machine), counted as back to back up to the latest
// arrival handed out. Together they are at most kHeldBound: room() is what is left, and a look
// that finds none holds the bound (holding()). The line then leaves the host unread, so the
// kernel's, the driver's or the peer's own flow control holds the rest back, and its next event
// with nothing queued is when the wire has taken enough of what lies ahead to leave room for a
// whole read (kReadSize) again.
//
// Looks. A busy program looks at the line for every byte it takes; a look reads the host (a
// system call) only when nothing is queued and kPollInterval has passed since the last one
// (readDue), or at once when the host's wait found the line ready.
#ifndef PLATFORM_ARRIVALS_H
#define PLATFORM_ARRIVALS_H

#include <cstddef>
#include <deque>

#include "platform/host/line.h"

namespace pc {

class Arrivals {
  public:
    // How often a busy program's looks read the host. Far below the time the UART's FIFO takes to
    // fill (16 characters, 1.4 ms at 115200), though late reads lose nothing: their bytes are
    // stamped back to when they came.
    static constexpr Micros kPollInterval = 500;
    // How far before a look the last byte may have come for the line to count as still busy then:
    // a little more than the look interval and the millisecond bursts of a USB adapter or a pty
    // writer.
    static constexpr Micros kBusySlack = 2000;
    // About 5.7 s of the wire at 115200: more than a held-up process falls behind, far less than
    // memory.
    static constexpr std::size_t kHeldBound = 64 * 1024;
    // A whole read of a host line (the size of its read buffer): a held bound opens again once
    // there is room for that much.
    static constexpr std::size_t kReadSize = 4096;

    // The wire's speed and format, which the bytes are stamped at and the bound counts in; every
    // configure() of a line records them. 9600 8N1 until then.
    void setWire(const LineSettings& wire) { m_wire = wire; }

    // A look at the host starts at `now`: the next one readDue() allows is kPollInterval later.
    // Returns room(now); holding() from now on says whether that is none.
    std::size_t beginRead(Micros now);
    // A byte the look read, in wire order.
    void add(unsigned char byte);
    // The look at `now` has read what it reads: the bytes added since the last endRead() get their
    // arrival times, and `now` is the previous look for the next one.
    void endRead(Micros now);
    // The look stopped reading because it filled its room: the line holds its bound.
    void holdBound() { m_holding = true; }
    // Drops every queued byte (a line that goes dead).
    void clear() {
        m_queue.clear();
        m_unstamped = 0;
    }
    // Drops every queued byte of a line that is emptied at `now`: bytes read from now on are
    // stamped from `now`, not behind the dropped ones, and the bound counts none of them.
    void drop(Micros now);

    // The oldest byte not yet handed out and its arrival time; false when none is queued.
    bool take(unsigned char& byte, Micros& arrival);
    // The queued part of a line's next event after `now`: the oldest byte's arrival (`now` when it
    // is already due); with nothing queued, kNever, or while the bound is held the time it opens
    // again (`now` when it is already open).
    Micros nextEvent(Micros now) const;

    // Nothing is queued and a look at `now` is to read the host.
    bool readDue(Micros now) const { return m_queue.empty() && now >= m_nextPoll; }
    // When readDue() allows the next read.
    Micros nextPoll() const { return m_nextPoll; }
    // The last look found no room, or filled it.
    bool holding() const { return m_holding; }
    // What the line holds at `now`, and how many more bytes it may read then.
    std::size_t held(Micros now) const;
    std::size_t room(Micros now) const;
    std::size_t queued() const { return m_queue.size(); }

  private:
    struct Arrival {
        unsigned char byte;
        Micros time;
    };

    std::deque<Arrival> m_queue;
    LineSettings m_wire;
    std::size_t m_unstamped = 0;  // the bytes at the queue's end that the current look added
    Micros m_nextPoll = 0;        // when readDue() allows a read again
    Micros m_lastRead = 0;        // when the previous look ended (endRead)
    Micros m_lastStamp = 0;       // the arrival time of the last byte stamped
    bool m_stamped = false;       // a byte has been stamped
    Micros m_lastHanded = 0;      // the latest arrival time handed out
    bool m_holding = false;       // the last look found no room, or filled it
};

}  // namespace pc

#endif
