// Inside the host lines (host_lines.h): what the host serial line and the TCP line share.
//
// DescriptorLine is a line over one non-blocking host descriptor on the real clock. Bytes to send
// wait in an output queue that every call tries to flush, so a full kernel buffer (EAGAIN) delays
// bytes but never loses them. Received bytes get their arrival times and are bounded as
// platform/pc/arrivals.h says: the descriptor is read at most every Arrivals::kPollInterval while the
// program is busy (a read is a system call, and a busy program looks at the line for every byte it
// takes), and at once when the machine's wait finds it ready; the bytes are handed out one per
// receive(). While the line holds its bound it leaves the descriptor unread, so the kernel's or the
// peer's own flow control holds the rest back, and it offers no descriptor to wait on (it would be
// ready at once, and reading it would take nothing).
// Its states:
//
//   Open --(EIO, POLLHUP/POLLERR, end of file, a write error)--> Dead
//
// Going dead closes the descriptor at once and drops both queues; a dead line neither sends nor
// receives, and its descriptor is -1. A line in service (handed to its port) then also prints one
// line and asks for the run to end (end_requests.h); one still being opened only fails to open.
#ifndef PLATFORM_POSIX_DESCRIPTOR_LINE_H
#define PLATFORM_POSIX_DESCRIPTOR_LINE_H

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "platform/host/line.h"
#include "platform/pc/arrivals.h"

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
    int descriptor() const override { return m_arrivals.holding() ? -1 : m_fd; }
    void descriptorReady(Micros now) override { pollInput(now); }
    // Reads and drops what the descriptor holds (through onInput, so a telnet stream stays in
    // step), in a bounded number of reads, and what the line has queued.
    void purge(Micros now) override;
    std::string name() const override { return m_name; }

    bool dead() const { return m_dead; }
    // The line holds its bound and leaves the descriptor unread.
    bool holding() const { return m_arrivals.holding(); }
    // The bytes the line holds at `now` (arrivals.h).
    std::size_t held(Micros now) const { return m_arrivals.held(now); }
    // The line is open and handed to its port: from now on a loss ends the run (end_requests.h). A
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
    // Reads everything the descriptor holds, within the bound, into onInput(); goes dead on a
    // hang-up.
    void pollInput(Micros now);
    // Bytes as read from the descriptor; the default queues them all as received data.
    virtual void onInput(const unsigned char* bytes, std::size_t count, Micros now);
    // Queues one received byte of the read in progress.
    void queueInput(unsigned char byte) { m_arrivals.add(byte); }
    // The speed and format of the wire, for the arrival times of the bytes read; every configure()
    // of a subclass records them.
    void noteSettings(const LineSettings& settings) { m_arrivals.setWire(settings); }
    // The write call for this kind of descriptor.
    virtual long writeSome(const unsigned char* bytes, std::size_t count);
    // Closes the descriptor, drops the queues and says once on stderr that the device is gone.
    void lose(const std::string& reason);
    // A loss that is the peer refusing the line rather than a line lost: true with why (the run
    // then ends as a port refused at open). Asked once, when the line goes dead in service.
    virtual bool refusedAtLoss(std::string& /*reason*/) const { return false; }
    // Ends the run as a port refused at open, for `reason`, and goes dead without a loss line.
    void refuse(const std::string& reason);
    // Closes the descriptor without a message (end of an orderly life).
    void closeDescriptor();

    int m_fd = -1;
    std::string m_name;
    std::string m_lostWhat;
    bool m_dead = false;
    bool m_inService = false;

  private:
    // Closes the descriptor and drops both queues.
    void goDead();
    // The read loop of pollInput: everything the descriptor holds, within the room, into onInput().
    void readDescriptor(Micros now);

    std::deque<unsigned char> m_output;
    Arrivals m_arrivals;
};

}  // namespace hostline
}  // namespace pc

#endif
