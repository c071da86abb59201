// The termios settings of a host serial device (serial_termios.h).
#include "platform/posix/serial_termios.h"

namespace pc {
namespace hostline {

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

}  // namespace hostline
}  // namespace pc
