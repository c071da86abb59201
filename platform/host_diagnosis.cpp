// Reasons a host serial device cannot be opened (host_diagnosis.h).
#include "platform/host_diagnosis.h"

#include <dirent.h>
#include <grp.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pc {
namespace hostline {

namespace {

// A device node younger than this, found busy, was most likely just plugged in: modem managers
// open every new serial device for a few seconds to see whether it is a modem.
constexpr long long kJustPluggedSeconds = 30;

// A directory that is missing or unreadable gives an empty list, the same as an empty one, so
// callers need no error path. The names are sorted because readdir promises no order; the sort is
// by text, so "10" comes before "9".
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The process may end between the scan that found its pid and this read; the name then stays empty
// and a general word stands in for it.
std::string processName(const std::string& proc, const std::string& pid) {
    std::ifstream in(proc + "/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "a program" : name;
}

// Matches by prefix because a holder arrives with its pid attached, as in "ModemManager (pid
// 812)".
bool isModemManager(const std::string& holder) {
    return holder.rfind("ModemManager", 0) == 0 || holder.rfind("modem-manager", 0) == 0;
}

// The text starts with its own "; " so that it can be appended to any reason, and is empty when
// there is nothing to list.
std::string stableNamesHint(const std::string& path, const HostPlaces& places) {
    if (path.rfind(places.byId, 0) == 0 && entries(places.byId).empty())
        return "; nothing is listed under " + places.byId + " (is the cable plugged in?)";
    const std::vector<std::string> names = stableNames(places);
    if (names.empty())
        return "";
    return "; serial devices by stable name: " + join(names);
}

}  // namespace

std::vector<std::string> stableNames(const HostPlaces& places) {
    std::vector<std::string> names;
    for (const std::string& name : entries(places.byId)) {
        const std::string link = places.byId + "/" + name;
        char target[PATH_MAX];
        std::string device;
        // A link that does not resolve leaves `device` empty and is listed without a device; one
        // that leads to /dev/ttyUSB0 gets " (ttyUSB0)" after it.
        if (char* resolved = ::realpath(link.c_str(), target)) {
            device = resolved;
            const std::string::size_type slash = device.rfind('/');
            device = device.substr(slash == std::string::npos ? 0 : slash + 1);
        }
        names.push_back(device.empty() ? link : link + " (" + device + ")");
    }
    return names;
}

// Falls back to the number when the group has no entry or its entry does not fit the buffer. The
// name found points into `buffer`, so it must be copied into the result before the function
// returns.
std::string groupName(gid_t gid) {
    group entry;
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name)
        return found->gr_name;
    return std::to_string(gid);
}

// Finds the programs by comparing what their open descriptors lead to. A process whose fd
// directory this user may not read yields no entries and so goes unreported: an empty result does
// not prove that the device is free.
std::vector<std::string> holdersOf(dev_t device, pid_t self, const HostPlaces& places) {
    std::vector<std::string> holders;
    for (const std::string& pid : entries(places.proc)) {
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::atol(pid.c_str()) == long(self))
            continue;
        const std::string fdDir = places.proc + "/" + pid + "/fd";
        for (const std::string& fd : entries(fdDir)) {
            struct stat st;
            // stat follows the fd link to the open file. Comparing st_rdev, the device number,
            // matches the device even when it was opened through another node.
            if (::stat((fdDir + "/" + fd).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
                holders.push_back(processName(places.proc, pid) + " (pid " + pid + ")");
                // One match is enough; a process with several descriptors on the device is listed
                // once.
                break;
            }
        }
    }
    return holders;
}

std::vector<std::string> lockHoldersOf(const struct stat& node, const HostPlaces& places) {
    // Lines as "1: FLOCK  ADVISORY  WRITE 812 00:19:4 0 EOF": the holder's pid, then the file's
    // device (major:minor in hex) and inode.
    std::vector<std::string> holders;
    std::ifstream in(places.proc + "/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        // A "->" in the second field marks a process still waiting for a lock, not one that holds
        // it.
        if (!(fields >> number >> kind) || kind == "->" || !(fields >> mode >> access >> pid >> file))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (kind != "FLOCK" || std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        // The lock belongs to the node as a file, so the match is on st_dev and inode, not on
        // st_rdev as in holdersOf. "00:19:4" reads as major 0, minor 25 (hex 19), inode 4.
        if (makedev(major, minor) == node.st_dev && inode == (unsigned long long)node.st_ino)
            holders.push_back(processName(places.proc, pid) + " (pid " + pid + ")");
    }
    return holders;
}

// `st` may be null when the node could not be examined; the reasons then leave out the group and
// the holders.
std::string openFailureText(int error, const std::string& path, const struct stat* st, long long nowSeconds,
                            const HostPlaces& places) {
    if (error == ENOENT || error == ENODEV || error == ENXIO) {
        std::string text = error == ENOENT ? "no such device" : "no device behind this name";
        if (path.rfind("/dev/ttyS", 0) == 0)
            text += "; COM1..COM4 are /dev/ttyS0../dev/ttyS3 unless TAVRIN_COM1..TAVRIN_COM4 name the device";
        return text + stableNamesHint(path, places);
    }
    if (error == EACCES || error == EPERM) {
        std::string text = "permission denied";
        if (st)
            text += ": the user must be in the group \"" + groupName(st->st_gid) +
                    "\" that owns the device (sudo usermod -aG " + groupName(st->st_gid) +
                    " $USER, then log in again)";
        return text;
    }
    if (error == EBUSY || error == EWOULDBLOCK) {
        // The lock's holder where /proc/locks shows it, else every program that has it open.
        std::vector<std::string> holders;
        // Only EWOULDBLOCK, which a refused flock gives, points to a lock; EBUSY goes straight to
        // the search through open descriptors.
        if (st && error == EWOULDBLOCK)
            holders = lockHoldersOf(*st, places);
        if (st && holders.empty())
            holders = holdersOf(st->st_rdev, ::getpid(), places);
        const bool modemManager = std::any_of(holders.begin(), holders.end(), isModemManager);
        // A pseudo-terminal is always new; only a device node says when it was plugged in.
        const bool young = st && path.rfind("/dev/pts/", 0) != 0 &&
                           nowSeconds - (long long)st->st_ctime < kJustPluggedSeconds;
        // A modem manager among the holders decides at any age. Youth counts only when no holder
        // was found: a node changed 29 seconds ago gets this text, one changed 30 seconds ago the
        // plain one, and a young node held by another named program is reported as in use by it.
        if (modemManager || (young && holders.empty()))
            return "busy right after being plugged in (a modem manager probing it" +
                   (holders.empty() ? std::string() : ": " + join(holders)) +
                   "); try again in a few seconds, or tell the modem manager to ignore the device";
        return "in use by another program" + (holders.empty() ? std::string() : ": " + join(holders));
    }
    if (error == EIO)
        return "input/output error (no port behind this device on this machine?)" +
               stableNamesHint(path, places);
    return std::strerror(error);
}

std::string consoleText() {
    return "is the system console, refused (a printer is never on the console's port)";
}

}  // namespace hostline
}  // namespace pc
