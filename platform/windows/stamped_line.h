// What the Windows lines that reach outside the process share (a serial port and a TCP serial
// server): the received bytes with the times they came, and the end of a line whose device or
// connection is gone.
//
// The bytes of one read came off the wire since the read before: they are stamped back to back at
// the line's speed, never before the previous read nor closer than one character to the byte
// before; right behind the byte before when the line was still busy at the previous read, else
// ending at the time of this read. They are handed out one per receive(), so the machine plays
// them in their time order however late the process looked.
//
//   Open --(a read or write error, the device removed, the connection closed)--> Dead
//
// What the line holds is bounded: the bytes read and not yet handed out, and those handed out
// whose arrival time lies ahead of the machine's time (a burst faster than the wire is clocked in
// at the wire's pace), together at most kHeldBound. Past it nothing more is read, so the driver's
// buffer or the peer's own flow control holds the rest back; the line then offers no waitable
// (its event would be ready at once), and its next event is when the wire has made room again.
//
// Going dead drops both directions; a dead line neither sends nor receives and has no waitable.
// A line in service (handed to its port) then also prints one line and asks for the run to end
// (run_end.h); one still being opened only fails to open.
#ifndef PLATFORM_WINDOWS_STAMPED_LINE_H
#define PLATFORM_WINDOWS_STAMPED_LINE_H

#include <cstddef>
#include <deque>
#include <string>

#include "platform/line.h"

namespace pc {
namespace winline {

// How often a busy program's looks at the line read what has come. Far below the time the UART's
// FIFO takes to fill (16 characters, 1.4 ms at 115200); late reads lose nothing.
constexpr Micros kPollInterval = 500;
// How far before a read the last byte may have come for the line to count as still busy then.
constexpr Micros kBusySlack = 2000;

class StampedLine : public Line {
  public:
    static constexpr std::size_t kHeldBound = 64 * 1024;

    bool receive(Micros now, unsigned char& byte, Micros& arrival) override;
    // A queued byte is due at once; otherwise a real clock line has nothing scheduled.
    Micros nextEvent(Micros now) override;
    void descriptorReady(Micros now) override { pollInput(now); }
    std::string name() const override { return m_name; }

    bool dead() const { return m_dead; }
    // True while the line holds its bound and reads nothing.
    bool holding() const { return m_holding; }
    void inService() { m_inService = true; }

  protected:
    StampedLine(std::string name, std::string lostWhat)
        : m_name(std::move(name)), m_lostWhat(std::move(lostWhat)) {}

    // Takes what the host holds for the line now into onInput(), without waiting, at most
    // `room` bytes (above 0).
    virtual void readAvailable(Micros now, std::size_t room) = 0;
    // Moves queued output on; called at every look at the line.
    virtual void pumpOutput() {}
    // Bytes as read; the default queues them all as received data.
    virtual void onInput(const unsigned char* bytes, std::size_t count, Micros now);
    void queueInput(unsigned char byte, Micros now) { m_input.push_back(Arrival{byte, now}); }
    void noteSettings(const LineSettings& settings) { m_wire = settings; }
    void pollInput(Micros now);
    // When a look at the line next reads what has come (receive() with nothing queued).
    Micros nextPoll() const { return m_nextPoll; }
    // Goes dead: the subclass's closeHost(), then the message and the end request when in service.
    void lose(const std::string& reason);
    // Releases the host's handles; called once when the line goes dead.
    virtual void closeHost() = 0;

    std::string m_name;
    std::string m_lostWhat;
    bool m_dead = false;
    bool m_inService = false;

  private:
    std::size_t held(Micros now) const;
    struct Arrival {
        unsigned char byte;
        Micros time;
    };
    void stampArrivals(std::size_t from, Micros readAt);

    std::deque<Arrival> m_input;
    LineSettings m_wire;
    Micros m_nextPoll = 0;
    Micros m_lastRead = 0;
    Micros m_lastStamp = 0;
    Micros m_lastHanded = 0;  // the latest arrival time handed out
    bool m_stamped = false;
    bool m_holding = false;
};

// The text of a Windows error code, without its line end.
std::string errorText(unsigned long code);

}  // namespace winline
}  // namespace pc

#endif
