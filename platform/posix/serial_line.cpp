// The host serial device line (host_lines.h), and the descriptor line that it shares with the TCP
// line (descriptor_line.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/host/common/environment.h"
#include "platform/host/common/run_end.h"
#include "platform/host/files.h"
#include "platform/host/host_lines.h"
#include "platform/posix/descriptor_line.h"
#include "platform/posix/holders_look.h"
#include "platform/posix/serial_diagnosis.h"

namespace pc {
namespace hostline {

namespace {

// How long one call may wait for room in the kernel's output buffer before it leaves the rest of
// the queue to the next call, and how long a change of settings or the end of the line waits for
// the queue to go out first.
constexpr int kBriefWaitMs = 20;
constexpr int kDrainWaitMs = 2000;

std::string errnoText(int error) {
    return std::strerror(error);
}

// Milliseconds on the monotonic clock, for the brief waits of a call.
long long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// --- DescriptorLine --------------------------------------------------------------------------

DescriptorLine::~DescriptorLine() {
    closeDescriptor();
}

void DescriptorLine::closeDescriptor() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void DescriptorLine::goDead() {
    m_dead = true;
    closeDescriptor();
    m_output.clear();
    m_arrivals.clear();
}

void DescriptorLine::lose(const std::string& reason) {
    if (m_dead)
        return;
    std::string refusal;
    if (m_inService && refusedAtLoss(refusal)) {
        refuse(refusal);
        return;
    }
    goDead();
    if (!m_inService)
        return;
    // Nothing comes back on a lost device: the run ends at the next use of the line instead of
    // waiting out the protocol's limits. The program's handler says so, with how the run ends.
    const std::string line = "tavrin: " + m_name + ": " + m_lostWhat + " lost (" + reason + ")";
    requestEnd(EndCause::LineLost, 0, line.c_str());
}

void DescriptorLine::refuse(const std::string& reason) {
    if (m_dead)
        return;
    goDead();
    const std::string line = "tavrin: " + m_name + ": " + reason;
    requestEnd(EndCause::PortRefused, 0, line.c_str());
}

long DescriptorLine::writeSome(const unsigned char* bytes, std::size_t count) {
    return ::write(m_fd, bytes, count);
}

void DescriptorLine::queueOutput(const unsigned char* bytes, std::size_t count) {
    if (m_dead)
        return;
    m_output.insert(m_output.end(), bytes, bytes + count);
}

bool DescriptorLine::flushOutput(int waitMs) {
    const long long deadline = monotonicMs() + waitMs;
    unsigned char chunk[512];
    while (!m_dead && !m_output.empty()) {
        std::size_t n = 0;
        for (auto it = m_output.begin(); it != m_output.end() && n < sizeof chunk; ++it)
            chunk[n++] = *it;
        const long written = writeSome(chunk, n);
        if (written > 0) {
            m_output.erase(m_output.begin(), m_output.begin() + written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lose(errnoText(errno));
            return false;
        }
        // The kernel buffer is full: wait a little for room, then leave the rest for later.
        const long long left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno != EINTR) {
            lose(errnoText(errno));
            return false;
        }
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            lose(p.revents & POLLHUP ? "hang-up" : "error on the descriptor");
            return false;
        }
    }
    return !m_dead;
}

void DescriptorLine::onInput(const unsigned char* bytes, std::size_t count, Micros) {
    for (std::size_t i = 0; i < count; ++i)
        m_arrivals.add(bytes[i]);
}

void DescriptorLine::pollInput(Micros now) {
    if (m_dead)
        return;
    // Nothing is read past the bound: what the peer sends meanwhile waits in the kernel, whose
    // flow control then holds the peer back. A look that holds the bound still counts as a read.
    if (m_arrivals.beginRead(now) > 0)
        readDescriptor(now);
    if (m_dead)
        return;
    m_arrivals.endRead(now);
}

void DescriptorLine::readDescriptor(Micros now) {
    pollfd p{m_fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        lose(errnoText(errno));
        return;
    }
    if (ready == 0)
        return;
    if (p.revents & POLLNVAL) {
        lose("descriptor closed");
        return;
    }
    // Read what is there even on a hang-up, then go dead; a terminal in raw mode with VMIN 0
    // reads 0 bytes when it is simply empty, so an empty read only means the end when poll has
    // just said there was something to read.
    const bool hungUp = (p.revents & (POLLHUP | POLLERR)) != 0;
    unsigned char buffer[4096];
    bool first = true;
    for (;;) {
        const std::size_t want = std::min(sizeof buffer, m_arrivals.room(now));
        if (want == 0) {
            m_arrivals.holdBound();
            break;
        }
        const long got = ::read(m_fd, buffer, want);
        if (got > 0) {
            onInput(buffer, std::size_t(got), now);
            if (m_dead)
                return;
            first = false;
            // A short read took all there was; asking again would only cost a system call.
            if (std::size_t(got) < want)
                break;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got < 0) {
            lose(errnoText(errno));
            return;
        }
        // got == 0
        if (first) {
            lose(hungUp ? "hang-up" : "end of file");
            return;
        }
        break;
    }
    // Bytes left unread for the bound come before the hang-up: a later look takes them first.
    if (hungUp && !m_arrivals.holding())
        lose("hang-up");
}

void DescriptorLine::purge(Micros now) {
    // A peer that never stops sending is not read for ever: a few reads' worth, then what is
    // left comes as usual.
    constexpr int kPurgeReads = 16;
    for (int i = 0; i < kPurgeReads && !m_dead; ++i) {
        m_arrivals.drop(now);
        m_arrivals.beginRead(now);
        readDescriptor(now);
        if (m_arrivals.queued() == 0)
            break;
    }
    m_arrivals.drop(now);
    m_arrivals.endRead(now);
}

void DescriptorLine::transmit(unsigned char byte, Micros) {
    if (m_dead)
        return;
    queueOutput(&byte, 1);
    flushOutput(kBriefWaitMs);
}

bool DescriptorLine::receive(Micros now, unsigned char& byte, Micros& arrival) {
    if (m_dead)
        return false;
    if (!m_output.empty())
        flushOutput(0);
    if (m_arrivals.readDue(now))
        pollInput(now);
    return m_arrivals.take(byte, arrival);
}

Micros DescriptorLine::nextEvent(Micros now) {
    if (m_dead)
        return kNever;
    flushOutput(0);
    return m_arrivals.nextEvent(now);
}

// --- Console check ---------------------------------------------------------------------------

namespace {

// The first line of a small sysfs file, or "" when there is none.
std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool sameDevice(dev_t device, const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

bool isConsoleDevice(dev_t device, const std::vector<std::string>& consoles) {
    for (const std::string& console : consoles)
        if (sameDevice(device, console))
            return true;
    return false;
}

}  // namespace

std::vector<std::string> systemConsoles() {
    std::vector<std::string> consoles{"/dev/console"};
    std::istringstream names(readFirstLine("/sys/class/tty/console/active"));
    std::string name;
    while (names >> name) {
        consoles.push_back("/dev/" + name);
        // tty0 stands for the virtual terminal in the foreground.
        if (name == "tty0") {
            const std::string foreground = readFirstLine("/sys/class/tty/tty0/active");
            if (!foreground.empty())
                consoles.push_back("/dev/" + foreground);
        }
    }
    return consoles;
}

bool isSystemConsole(const std::string& path, const std::vector<std::string>& consoles) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    return isConsoleDevice(st.st_rdev, consoles);
}

// --- Speeds and termios ----------------------------------------------------------------------

StandardSpeed nearestStandardSpeed(unsigned long baud) {
    static const StandardSpeed kSpeeds[] = {
        {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    // B0 would hang the line up, so even 0 maps to the slowest real speed.
    StandardSpeed best = kSpeeds[0];
    unsigned long bestGap = baud > best.baud ? baud - best.baud : best.baud - baud;
    for (const StandardSpeed& s : kSpeeds) {
        const unsigned long gap = baud > s.baud ? baud - s.baud : s.baud - baud;
        if (gap < bestGap) {
            best = s;
            bestGap = gap;
        }
    }
    return best;
}

termios rawTermios(const termios& base, const LineSettings& settings) {
    termios t = base;
    // No input translation of any kind: no break or parity marking, no stripping of bit 7, no CR
    // or LF mapping, no XON/XOFF; every byte arrives as it came.
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                           INPCK | IGNPAR | IUCLC | IMAXBEL | IUTF8);
    t.c_oflag &= ~tcflag_t(OPOST | ONLCR | OCRNL | ONOCR | ONLRET | OLCUC | OFILL);
    t.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ICANON | ISIG |
                           IEXTEN | NOFLSH | TOSTOP | XCASE);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    switch (settings.dataBits) {
        case 5:
            t.c_cflag |= CS5;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        case 7:
            t.c_cflag |= CS7;
            break;
        default:
            t.c_cflag |= CS8;
            break;
    }
    switch (settings.parity) {
        case 'O':
            t.c_cflag |= PARENB | PARODD;
            break;
        case 'E':
            t.c_cflag |= PARENB;
            break;
        case 'M':
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 'S':
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (settings.stopBits == 2)
        t.c_cflag |= CSTOPB;
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t speed = nearestStandardSpeed(settings.baud).code;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

namespace {

// The flags that make the line raw, and whether `got` has them as `want` has.
bool sameRawFlags(const termios& got, const termios& want) {
    const tcflag_t iflags =
        IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK;
    const tcflag_t lflags = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    const tcflag_t cflags = CRTSCTS | CREAD | CLOCAL;
    return (got.c_iflag & iflags) == (want.c_iflag & iflags) &&
           (got.c_oflag & OPOST) == (want.c_oflag & OPOST) &&
           (got.c_lflag & lflags) == (want.c_lflag & lflags) &&
           (got.c_cflag & cflags) == (want.c_cflag & cflags) && got.c_cc[VMIN] == want.c_cc[VMIN] &&
           got.c_cc[VTIME] == want.c_cc[VTIME];
}

bool sameFormat(const termios& got, const termios& want) {
    const tcflag_t format = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    return (got.c_cflag & format) == (want.c_cflag & format) && cfgetospeed(&got) == cfgetospeed(&want) &&
           cfgetispeed(&got) == cfgetispeed(&want);
}

// --- UUCP lock file --------------------------------------------------------------------------

// The process number in a UUCP lock file: its 11 bytes ("%10d\n") at most, read without
// blocking and never through a link. 0 for a lock that holds no number (stale); -1, with one
// line for the user, when the name is not a regular file (someone else's FIFO, directory or link),
// which is then left alone.
long readLockPid(const std::string& lock) {
    std::string text, why;
    const pc::ReadOutcome outcome = pc::readFile(lock.c_str(), 11, text, why);
    if (outcome == pc::ReadOutcome::Refused) {
        message("tavrin: %s: %s; the UUCP lock is not taken", lock.c_str(), why.c_str());
        return -1;
    }
    const long pid = outcome == pc::ReadOutcome::Read || outcome == pc::ReadOutcome::TooLarge
                         ? std::atol(text.c_str())
                         : 0;
    return pid < 0 ? 0 : pid;
}

// Other programs that only know the old UUCP convention look for /var/lock/LCK..ttyUSB0. Taking
// it is a courtesy: a directory that is missing or not writable, or a lock held by someone else,
// never stops the line (the flock is what keeps two programs apart). Returns the file created.
std::string takeUucpLock(const std::string& path) {
    if (path.compare(0, 5, "/dev/") != 0 || path.find('/', 5) != std::string::npos)
        return "";
    const std::string device = path.substr(5);
    for (const char* dir : {"/run/lock", "/var/lock"}) {
        struct stat st;
        if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        const std::string lock = std::string(dir) + "/LCK.." + device;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                char text[16];
                const int n = std::snprintf(text, sizeof text, "%10d\n", int(::getpid()));
                const bool ok = ::write(fd, text, std::size_t(n)) == n;
                ::close(fd);
                if (ok)
                    return lock;
                ::unlink(lock.c_str());
                return "";
            }
            if (errno != EEXIST)
                return "";
            // A lock left by a process that no longer exists is stale: remove it and try again.
            const long pid = readLockPid(lock);
            if (pid < 0)
                return "";
            if (pid == 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH))
                ::unlink(lock.c_str());
            else
                return "";
        }
        return "";
    }
    return "";
}

// --- HostSerialLine --------------------------------------------------------------------------

// A host serial device. Opened raw at 9600 8N1 with DTR and RTS off, as the UART is before the
// driver programs it; every configure() then follows the UART. Destroying the line drains the
// output and puts back the settings found at open.
//
// The look for programs that hold the device open without a lock goes on beside the run
// (holders_look.h): the line is the port's check (run_end.h) and acts on the look's result at its
// first use after the look is done.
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
            return lockFreeHoldersOf(device, self, HostPlaces(), &stop);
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
