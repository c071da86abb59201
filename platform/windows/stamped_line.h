// What the Windows lines that reach outside the process share (a serial port and a TCP serial
// server): the received bytes with the times they came, and the end of a line whose device or
// connection is gone.
//
// Received bytes get their arrival times and are bounded as platform/pc/arrivals.h says, and are
// handed out one per receive(), so the machine plays them in their time order however late the
// process looked. While the line holds its bound nothing more is read, so the driver's buffer or
// the peer's own flow control holds the rest back, and the line offers no waitable (its event
// would be ready at once). A look that finds the bound held is no read: the bytes of the next one
// are stamped from the read before it.
//
//   Open --(a read or write error, the device removed, the connection closed)--> Dead
//
// Going dead drops both directions; a dead line neither sends nor receives and has no waitable.
// A line in service (handed to its port) then also prints one line and asks for the run to end
// (end_requests.h); one still being opened only fails to open.
#ifndef PLATFORM_WINDOWS_STAMPED_LINE_H
#define PLATFORM_WINDOWS_STAMPED_LINE_H

#include <cstddef>
#include <deque>
#include <string>

#include "platform/host/line.h"
#include "platform/pc/arrivals.h"

namespace pc {
namespace winline {

class StampedLine : public Line {
  public:
    bool receive(Micros now, unsigned char& byte, Micros& arrival) override;
    // A queued byte is due at once; otherwise a real clock line has nothing scheduled.
    Micros nextEvent(Micros now) override;
    void descriptorReady(Micros now) override { pollInput(now); }
    // Reads and drops what the host holds for the line (through onInput, so a telnet stream stays
    // in step), in a bounded number of reads, and what the line has queued.
    void purge(Micros now) override;
    std::string name() const override { return m_name; }

    bool dead() const { return m_dead; }
    // True while the line holds its bound and reads nothing.
    bool holding() const { return m_arrivals.holding(); }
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
    // Queues one received byte of the read in progress.
    void queueInput(unsigned char byte) { m_arrivals.add(byte); }
    // The speed and format of the wire, for the arrival times of the bytes read; every configure()
    // of a subclass records them.
    void noteSettings(const LineSettings& settings) { m_arrivals.setWire(settings); }
    void pollInput(Micros now);
    // When a look at the line next reads what has come (receive() with nothing queued).
    Micros nextPoll() const { return m_arrivals.nextPoll(); }
    // Goes dead: the subclass's closeHost(), then the message and the end request when in service.
    void lose(const std::string& reason);
    // Releases the host's handles; called once when the line goes dead.
    virtual void closeHost() = 0;
    // A loss that is the peer refusing the line rather than a line lost: true with why (the run
    // then ends as a port refused at open). Asked once, when the line goes dead in service.
    virtual bool refusedAtLoss(std::string& /*reason*/) const { return false; }
    // Ends the run as a port refused at open, for `reason`, and goes dead without a loss line.
    void refuse(const std::string& reason);

    std::string m_name;
    std::string m_lostWhat;
    bool m_dead = false;
    bool m_inService = false;

  private:
    Arrivals m_arrivals;
};

// The text of a Windows error code, without its line end.
std::string errorText(unsigned long code);

}  // namespace winline
}  // namespace pc

#endif
