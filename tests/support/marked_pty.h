// A pseudo-terminal for the tests of the search for the printer's port, its slave side set to
// settings no run leaves, and its slave held by this process when a test asks.
#ifndef TESTS_SUPPORT_MARKED_PTY_H
#define TESTS_SUPPORT_MARKED_PTY_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace test {

// A pseudo-terminal whose slave side is set to settings no run would leave (2400 baud, echo and
// canonical input on), so that a run that changed them and did not put them back shows.
struct MarkedPty {
    MarkedPty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        slave = ::ptsname(master);
        termios t;
        if (::tcgetattr(master, &t) != 0)
            return;
        cfsetispeed(&t, B2400);
        cfsetospeed(&t, B2400);
        t.c_lflag |= ECHO | ICANON;
        ::tcsetattr(master, TCSANOW, &t);
        before = Settings();
    }
    ~MarkedPty() {
        if (held >= 0)
            ::close(held);
        if (master >= 0)
            ::close(master);
    }
    // The slave side's settings as text (the master shows those of its slave).
    std::string Settings() const {
        termios t{};
        ::tcgetattr(master, &t);
        return std::to_string(t.c_iflag) + " " + std::to_string(t.c_oflag) + " " + std::to_string(t.c_cflag) +
               " " + std::to_string(t.c_lflag) + " " + std::to_string(cfgetospeed(&t));
    }
    // The part of the settings that a Windows program sets through the port's DCB, which is all
    // that Wine puts back: the speed and the character format.
    std::string Format() const {
        termios t{};
        ::tcgetattr(master, &t);
        return std::to_string(cfgetospeed(&t)) + " " +
               std::to_string(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB));
    }
    // Another program's hold on the port: open, with the lock every opener of a serial device takes.
    bool Hold() {
        held = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0;
    }

    // Waits up to `ms` for the first byte a program sends on the port (it has opened it).
    bool AwaitByte(int ms) const {
        pollfd p{master, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
    }

    int master = -1;
    int held = -1;
    std::string slave;
    std::string before;
};

}  // namespace test

#endif
