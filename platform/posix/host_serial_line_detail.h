// Inside the host lines (host_lines.h): what the host serial line and the TCP line share, and the
// host serial line's checks, open for the tests that drive them.
//
// DescriptorLine is a line over one non-blocking host descriptor on the real clock. Bytes to send
// wait in an output queue that every call tries to flush, so a full kernel buffer (EAGAIN) delays
// bytes but never loses them. The descriptor is read at most every kPollInterval while the program
// is busy (a read is a system call, and a busy program looks at the line for every byte it takes),
// and at once when the machine's wait finds it ready. The bytes of one read came off the wire
// since the read before: they are stamped back to back at the line's speed, never before the
// previous read nor closer than one character to the byte before; right behind the byte before
// when the line was still busy at the previous read, else ending at the time of this read; a
// burst faster than the line runs on past the read time. They are handed out one per receive().
//
// What the line holds is bounded: the bytes read and not yet handed out, and those handed out
// whose arrival time lies ahead of the machine's time (a burst faster than the wire is clocked in
// at the wire's pace, so a flooding peer runs ahead of it), together at most kHeldBound. Past it
// the descriptor is left unread, so the kernel's or the peer's own flow control holds the rest
// back: memory stays flat whatever the peer sends. While the line holds its bound it offers no
// descriptor to wait on (it would be ready at once, and reading it would take nothing), and its
// next event is when the wire has made room again.
// Its states:
//
//   Open --(EIO, POLLHUP/POLLERR, end of file, a write error)--> Dead
//
// Going dead closes the descriptor at once and drops both queues; a dead line neither sends nor
// receives, and its descriptor is -1. A line in service (handed to its port) then also prints one
// line and asks for the run to end (run_end.h); one still being opened only fails to open.
#ifndef PLATFORM_HOST_SERIAL_LINE_DETAIL_H
#define PLATFORM_HOST_SERIAL_LINE_DETAIL_H

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/line.h"
#include "platform/posix/holders_look.h"

namespace pc {
namespace hostline {

class DescriptorLine : public Line {
  public:
    ~DescriptorLine() override;

    void transmit(unsigned char byte, Micros now) override;
    bool receive(Micros now, unsigned char& byte, Micros& arrival) override;
    // A queued byte is due at once; otherwise a real clock line has nothing scheduled.
    Micros nextEvent(Micros now) override;
    // -1 also while the line holds its bound (see above).
    int descriptor() const override { return m_holding ? -1 : m_fd; }
    void descriptorReady(Micros now) override { pollInput(now); }
    std::string name() const override { return m_name; }

    bool dead() const { return m_dead; }
    // The line holds its bound and leaves the descriptor unread.
    bool holding() const { return m_holding; }
    // The bytes the line holds at `now` (see above).
    std::size_t held(Micros now) const;

    // About 5.7 s of the wire at 115200: more than a held-up process falls behind, far less than
    // memory.
    static constexpr std::size_t kHeldBound = 64 * 1024;
    // The line is open and handed to its port: from now on a loss ends the run (run_end.h). A
    // loss while it is still being opened is only the reason it could not be.
    void inService() { m_inService = true; }

  protected:
    // `lostWhat` names what is gone in the message when the line goes dead: "device", "connection".
    DescriptorLine(int fd, std::string name, std::string lostWhat)
        : m_fd(fd), m_name(std::move(name)), m_lostWhat(std::move(lostWhat)) {}

    // Puts bytes on the output queue as they are to go on the wire.
    void queueOutput(const unsigned char* bytes, std::size_t count);
    // Writes what the kernel takes now, waiting up to `waitMs` in all for room. False when the
    // queue is not empty afterwards (or the line is dead).
    bool flushOutput(int waitMs);
    // Reads everything the descriptor holds into onInput(); goes dead on a hang-up.
    void pollInput(Micros now);
    // The read loop of pollInput: everything the descriptor holds, into onInput().
    void readDescriptor(Micros now);
    // Bytes as read from the descriptor; the default queues them all as received data.
    virtual void onInput(const unsigned char* bytes, std::size_t count, Micros now);
    void queueInput(unsigned char byte, Micros now);
    // The speed and format of the wire, for the arrival times of the bytes read; every configure()
    // of a subclass records them.
    void noteSettings(const LineSettings& settings) { m_wire = settings; }
    // The write call for this kind of descriptor.
    virtual long writeSome(const unsigned char* bytes, std::size_t count);
    // Closes the descriptor, drops the queues and says once on stderr that the device is gone.
    void lose(const std::string& reason);
    // Closes the descriptor without a message (end of an orderly life).
    void closeDescriptor();

    int m_fd = -1;
    std::string m_name;
    std::string m_lostWhat;
    bool m_dead = false;
    bool m_inService = false;

  private:
    struct Arrival {
        unsigned char byte;
        Micros time;
    };
    // Gives the bytes queued from position `from` on their arrival times (see above).
    void stampArrivals(std::size_t from, Micros readAt);
    // How many more bytes the line may read at `now`.
    std::size_t room(Micros now) const;

    std::deque<unsigned char> m_output;
    std::deque<Arrival> m_input;
    LineSettings m_wire;
    Micros m_nextPoll = 0;    // when a busy receive() reads the descriptor again
    Micros m_lastRead = 0;    // when the descriptor was last read (drained)
    Micros m_lastStamp = 0;   // the arrival time of the last byte read
    bool m_stamped = false;   // a byte has been read
    Micros m_lastHanded = 0;  // the arrival time of the last byte handed out by receive()
    bool m_holding = false;   // the last look found no room: the descriptor is left unread
};

// The host devices that are the active system console: /dev/console and every device named in
// /sys/class/tty/console/active (tty0 resolved to the foreground virtual terminal). Only paths;
// nothing is opened.
std::vector<std::string> systemConsoles();

// True when `path` names the same character device as one of `consoles` (compared by st_rdev, so
// links and other names of the device count).
bool isSystemConsole(const std::string& path, const std::vector<std::string>& consoles);

// openHostSerialLine with the list of console devices given. Another program that holds the
// device open without a lock refuses it, unless `shared` (TAVRIN_SHARED=1): then it is only named.
// The look for such programs goes on beside the run once the line is open (holders_look.h); it is
// `search` when given (tests), else lockFreeHoldersOf on the device.
std::unique_ptr<Line> openHostSerialLine(const std::string& path, const std::vector<std::string>& consoles,
                                         std::string& error, bool shared = false,
                                         HoldersSearch search = nullptr);

// The standard speed nearest to `baud`, as its termios constant and as bits per second.
struct StandardSpeed {
    speed_t code;
    unsigned long baud;
};
StandardSpeed nearestStandardSpeed(unsigned long baud);

// `base` made raw, without flow control, in the format of `settings`: every input, output and
// local translation off, receiver on, modem status ignored, VMIN 0 and VTIME 0.
termios rawTermios(const termios& base, const LineSettings& settings);

}  // namespace hostline
}  // namespace pc

#endif
