// The serving side of a pseudo-terminal on a POSIX host (pty_server.h).
#include "platform/posix/pty_server.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pc {
namespace tcpserver {

Socket openPty(std::string& path, std::string& error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // Evaluation stops at the first call that fails, so errno below still gives that call's
    // reason.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return kNone;
    }
    const char* slaveName = ptsname(master);
    if (!slaveName) {
        error = "cannot name the pseudo-terminal";
        return kNone;
    }
    // ptsname returns static storage that a later call may overwrite, hence the copy.
    path = slaveName;
    termios raw{};
    // Raw mode stops echo and newline translation, which would alter binary traffic; failing to
    // set it does not fail the open.
    if (tcgetattr(master, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
    }
    setNonBlocking(master);
    return master;
}

}  // namespace tcpserver
}  // namespace pc
