// The host serial device line (host_lines.h, serial_line.h): the opener and the line over the
// descriptor base (descriptor_line.h), the device's termios settings (serial_termios.h), the
// console check (serial_console.h) and the UUCP lock (uucp_lock.h).
#include "platform/posix/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/host/common/end_requests.h"
#include "platform/host/common/environment.h"
#include "platform/host/common/messages.h"
#include "platform/host/common/port_checks.h"
#include "platform/host/files.h"
#include "platform/host/host_lines.h"
#include "platform/posix/descriptor_line.h"
#include "platform/posix/holders_look.h"
#include "platform/posix/serial_console.h"
#include "platform/posix/serial_diagnosis.h"
#include "platform/posix/serial_termios.h"
#include "platform/posix/shared_look.h"
#include "platform/posix/uucp_lock.h"

namespace pc {
namespace hostline {

namespace {

// How long a change of settings or the end of the line waits for the output queue to go out first.
constexpr int kDrainWaitMs = 2000;

std::string errnoText(int error) {
    return std::strerror(error);
}

// A host serial device. Opened raw at 9600 8N1 with DTR and RTS off, as the UART is before the
// driver programs it; every configure() then follows the UART. Destroying the line drains the
// output and puts back the settings found at open.
//
// The look for programs that hold the device open without a lock goes on beside the run
// (holders_look.h): the line is the port's check (port_checks.h) and acts on the look's result at
// its first use after the look is done.
class HostSerialLine : public DescriptorLine, public PortCheck {
  public:
    HostSerialLine(int fd, const std::string& path, const termios& found, std::unique_ptr<HoldersLook> look)
        : DescriptorLine(fd, path, "device"), m_found(found), m_look(std::move(look)) {
        if (m_look)
            addPortCheck(this);
    }

    ~HostSerialLine() override {
        if (m_look) {
            removePortCheck(this);
            m_look.reset();
        }
        if (m_fd >= 0) {
            flushOutput(kDrainWaitMs);
            if (m_fd >= 0) {
                ::tcsetattr(m_fd, TCSADRAIN, &m_found);
                ::ioctl(m_fd, TIOCNXCL);
            }
        }
        if (!m_uucpLock.empty())
            ::unlink(m_uucpLock.c_str());
    }

    // Makes the device raw and confirms it by reading the settings back.
    bool start(std::string& error) {
        m_uucpLock = takeUucpLock(m_name);
        const termios want = rawTermios(m_found, m_settings);
        if (::tcsetattr(m_fd, TCSANOW, &want) != 0) {
            error = "cannot set the line: " + errnoText(errno);
            return false;
        }
        termios got;
        if (::tcgetattr(m_fd, &got) != 0) {
            error = "cannot read the line settings back: " + errnoText(errno);
            return false;
        }
        if (!sameRawFlags(got, want) || !sameFormat(got, want)) {
            error = "the device did not take raw 9600 8N1 without flow control";
            return false;
        }
        ::tcflush(m_fd, TCIOFLUSH);
        setModemLine(TIOCM_DTR, m_settings.dtr);
        setModemLine(TIOCM_RTS, m_settings.rts);
        if (m_dead)
            error = "the device went away while it was being opened";
        return !m_dead;
    }

    void configure(const LineSettings& settings, Micros) override {
        noteSettings(settings);
        if (m_dead)
            return;
        if (!settings.sameFormat(m_settings)) {
            // Bytes still queued here belong to the old format: send them first; TCSADRAIN then
            // waits for the kernel to put them on the wire before the speed changes.
            flushOutput(kDrainWaitMs);
            if (m_dead)
                return;
            const termios want = rawTermios(m_found, settings);
            if (::tcsetattr(m_fd, TCSADRAIN, &want) != 0) {
                if (errno == EIO || errno == ENXIO || errno == ENODEV) {
                    lose(errnoText(errno));
                    return;
                }
                message("tavrin: %s: cannot set %lu baud: %s", m_name.c_str(), settings.baud,
                        errnoText(errno).c_str());
            } else {
                termios got;
                if (::tcgetattr(m_fd, &got) == 0 && cfgetospeed(&got) != cfgetospeed(&want))
                    message("tavrin: %s: the device did not take %lu baud", m_name.c_str(),
                            nearestStandardSpeed(settings.baud).baud);
            }
        }
        if (settings.dtr != m_settings.dtr)
            setModemLine(TIOCM_DTR, settings.dtr);
        if (settings.rts != m_settings.rts)
            setModemLine(TIOCM_RTS, settings.rts);
        m_settings = settings;
    }

    void purge(Micros now) override {
        if (!m_dead)
            ::tcflush(m_fd, TCIFLUSH);
        DescriptorLine::purge(now);
    }

    void setPortLabel(const std::string& label) override {
        if (m_look)
            m_look->setPortLabel(label);
    }
    void await() override {
        if (m_look)
            m_look->await();
    }
    void transmit(unsigned char byte, Micros now) override {
        pollLook(now);
        // A refused run says nothing more to the printer, whatever it still sends before it ends.
        if (m_look && m_look->refused())
            return;
        m_lastSent = now;
        m_sentAny = true;
        DescriptorLine::transmit(byte, now);
    }
    bool receive(Micros now, unsigned char& byte, Micros& arrival) override {
        pollLook(now);
        return DescriptorLine::receive(now, byte, arrival);
    }
    Micros nextEvent(Micros now) override {
        pollLook(now);
        return DescriptorLine::nextEvent(now);
    }

  private:
    // The look's result is acted on between the run's frames, never inside one: a frame cut short
    // by a refusal would leave the printer reading the next run's first bytes as its rest (and
    // answering that run with NAK). Within a frame the bytes go out back to back; a pause of
    // kFrameGapCharacters since the last byte sent means the frame is over. (The await before a
    // transfer is asked for comes between frames by itself.)
    static constexpr std::uint64_t kFrameGapCharacters = 20;
    void pollLook(Micros now) {
        if (!m_look)
            return;
        if (m_sentAny && now < m_lastSent + m_settings.charactersTime(kFrameGapCharacters))
            return;
        m_look->poll();
    }

    // Raises or drops one modem control line. A pseudo-terminal has none (ENOTTY or EINVAL): the
    // line then stops trying, which is not an error.
    void setModemLine(int bit, bool on) {
        if (m_dead || !m_hasModemLines)
            return;
        if (::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0)
            return;
        if (errno == ENOTTY || errno == EINVAL)
            m_hasModemLines = false;
        else if (errno == EIO || errno == ENXIO || errno == ENODEV)
            lose(errnoText(errno));
    }

    termios m_found;
    LineSettings m_settings;  // 9600 8N1, DTR and RTS off
    bool m_hasModemLines = true;
    std::string m_uucpLock;
    std::unique_ptr<HoldersLook> m_look;
    Micros m_lastSent = 0;  // when the last byte went out (pollLook)
    bool m_sentAny = false;
};

}  // namespace

std::unique_ptr<Line> openHostSerialLine(const std::string& path, const std::vector<std::string>& consoles,
                                         std::string& error, bool shared, HoldersSearch search) {
    const HostPlaces places;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = openFailureText(errno, path, nullptr, std::time(nullptr), places);
        return nullptr;
    }
    if (!S_ISCHR(st.st_mode)) {
        error = "not a terminal";
        return nullptr;
    }
    // The system console is never taken over, not even for a moment: checked before opening.
    if (isConsoleDevice(st.st_rdev, consoles)) {
        error = consoleText();
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = openFailureText(errno, path, &st, std::time(nullptr), places);
        return nullptr;
    }
    auto fail = [&](const std::string& reason) -> std::unique_ptr<Line> {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        error = reason;
        return nullptr;
    };
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || !::isatty(fd))
        return fail("not a terminal");
    if (isConsoleDevice(opened.st_rdev, consoles))
        return fail(consoleText());
    // flock keeps out every other program that locks, root included; TIOCEXCL also keeps out
    // those that do not (unless they run as root).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK
                        ? openFailureText(EWOULDBLOCK, path, &opened, std::time(nullptr), places)
                        : "cannot lock: " + errnoText(errno));
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL)
        return fail("cannot take exclusively: " + errnoText(errno));
    // A program that opened the device before us without a lock (cat, a script) would take a
    // share of the printer's bytes; TIOCEXCL keeps out only those that come after. The look for
    // them starts now and goes on beside the first exchanges (holders_look.h).
    if (!search) {
        const dev_t device = opened.st_rdev;
        const pid_t self = ::getpid();
        search = [device, self](const std::atomic<bool>& stop) {
            return sharedLockFreeHoldersOf(device, self, stop);
        };
    }
    auto look = std::make_unique<HoldersLook>(path, shared, std::move(search));
    termios found;
    if (::tcgetattr(fd, &found) != 0)
        return fail(errno == EIO ? openFailureText(EIO, path, &opened, std::time(nullptr), places)
                                 : "cannot read the line settings: " + errnoText(errno));
    auto line = std::make_unique<HostSerialLine>(fd, path, found, std::move(look));
    if (!line->start(error))
        return nullptr;
    line->inService();
    return line;
}

}  // namespace hostline

std::unique_ptr<Line> openHostSerialLine(const std::string& path, std::string& error) {
    const char* shared = environmentValue(Variable::Shared);
    return hostline::openHostSerialLine(path, hostline::systemConsoles(), error,
                                        shared && std::strcmp(shared, "1") == 0);
}

}  // namespace pc
