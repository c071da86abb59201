// Reasons a host serial device cannot be opened (serial_diagnosis.h).
#include "platform/posix/serial_diagnosis.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace pc {
namespace hostline {

namespace {

// A device node younger than this, found busy, was most likely just plugged in: modem managers
// open every new serial device for a few seconds to see whether it is a modem.
constexpr long long kJustPluggedSeconds = 30;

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

std::string processName(const std::string& proc, const std::string& pid) {
    std::ifstream in(proc + "/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "a program" : name;
}

bool isModemManager(const std::string& holder) {
    return holder.rfind("ModemManager", 0) == 0 || holder.rfind("modem-manager", 0) == 0;
}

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
        if (char* resolved = ::realpath(link.c_str(), target)) {
            device = resolved;
            const std::string::size_type slash = device.rfind('/');
            device = device.substr(slash == std::string::npos ? 0 : slash + 1);
        }
        names.push_back(device.empty() ? link : link + " (" + device + ")");
    }
    return names;
}

std::string groupName(gid_t gid) {
    group entry;
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name)
        return found->gr_name;
    return std::to_string(gid);
}

namespace {

// The pseudo-terminal multiplexer: every master side of a pty is a descriptor of this device.
bool isPtyMaster(dev_t device) {
    return ::major(device) == 5 && ::minor(device) == 2;
}

// The "tty-index:" of a pty master's fdinfo file, -1 when it has none.
int ttyIndexOf(int procFd, const std::string& fdinfo) {
    const int fd = ::openat(procFd, fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char* at = std::strstr(text, "tty-index:");
    return at ? std::atoi(at + 10) : -1;
}

// What process `pid` (under the directory procFd) holds of the devices looked for (`wanted`,
// sorted): those it has open, in `held`, and, when it holds any and `masters` is wanted, the
// descriptors of pty master sides it holds (looked at only for a holder). Its descriptors are
// listed with one getdents and looked at with one fstatat each, relative to the open directory so
// no path is walked twice. A process whose descriptors may not be seen (another user's, one that
// has just ended) holds nothing.
struct Held {
    std::vector<dev_t> devices;
    std::vector<std::string> masters;
};
void heldDevices(int procFd, long pid, const std::vector<dev_t>& wanted, bool masters, Held& held) {
    char path[48];
    std::snprintf(path, sizeof path, "%ld/fd", pid);
    const int fdDir = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0)
        return;
    alignas(8) char buffer[16384];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fdDir, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            struct Entry {
                std::uint64_t inode;
                std::int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const Entry* e = reinterpret_cast<const Entry*>(buffer + at);
            at += e->length;
            struct stat st;
            if (e->name[0] == '.' || ::fstatat(fdDir, e->name, &st, 0) != 0 || !S_ISCHR(st.st_mode))
                continue;
            if (std::binary_search(wanted.begin(), wanted.end(), st.st_rdev)) {
                if (std::find(held.devices.begin(), held.devices.end(), st.st_rdev) == held.devices.end())
                    held.devices.push_back(st.st_rdev);
            } else if (masters && isPtyMaster(st.st_rdev)) {
                held.masters.push_back(e->name);
            }
        }
        // The directory is listed whole when the buffer was not filled: no second call needed.
        if (std::size_t(got) + 512 < sizeof buffer)
            break;
    }
    ::close(fdDir);
    if (held.devices.empty())
        held.masters.clear();
}

// The cores with nothing to run at this moment, out of `cores`: the fourth field of the host's
// loadavg ("running/total") counts the tasks that are runnable right now, this one among them. When
// it cannot be read, every core is taken to be free.
std::size_t idleCores(const HostPlaces& places, std::size_t cores) {
    const int fd = ::open((places.proc + "/loadavg").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return cores;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return cores;
    text[n] = '\0';
    double load[3];
    unsigned long running = 0;
    if (std::sscanf(text, "%lf %lf %lf %lu/", &load[0], &load[1], &load[2], &running) != 4)
        return cores;
    return running < cores ? cores - running : 0;
}

// The holders of each look's device (see heldDevices), in pid order, but the look's own run and,
// for a look with a pty index, the processes that also hold the master side of that pty. One pass
// over the host's processes serves every look. A host runs thousands of processes and each costs
// a few system calls per descriptor, so a long list is shared out among a few threads, but only on
// cores that are idle: when many ports are opened at once (a bench downloading a fleet of
// printers), the looks all run at the same moment, and a helper on a busy core only adds a thread
// to wait for. Once `stop` is set the pass goes no further and what it returns is not to be acted
// on.
struct Query {
    dev_t device;
    pid_t self;
    int ptyIndex;
};
std::vector<std::vector<std::string>> scanHolders(const std::vector<Query>& queries, const HostPlaces& places,
                                                  const std::atomic<bool>* stop) {
    std::vector<std::vector<std::string>> holders(queries.size());
    const int procFd = ::open(places.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return holders;
    std::vector<dev_t> wanted;
    bool masters = false;
    for (const Query& query : queries) {
        wanted.push_back(query.device);
        masters = masters || query.ptyIndex >= 0;
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<std::pair<dev_t, std::size_t>> byDevice;  // each query's device, with its index
    for (std::size_t q = 0; q < queries.size(); ++q)
        byDevice.emplace_back(queries[q].device, q);
    std::sort(byDevice.begin(), byDevice.end());
    std::vector<long> pids;
    if (DIR* proc = ::fdopendir(::dup(procFd))) {
        while (const dirent* e = ::readdir(proc)) {
            const char* name = e->d_name;
            if (*name >= '1' && *name <= '9' && name[std::strspn(name, "0123456789")] == '\0' &&
                !(queries.size() == 1 && std::atol(name) == long(queries[0].self)))
                pids.push_back(std::atol(name));
        }
        ::closedir(proc);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<Held> found(pids.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < pids.size() && !(stop && *stop); i = next++)
            heldDevices(procFd, pids[i], wanted, masters, found[i]);
    };
    constexpr std::size_t kPerThread = 256;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads =
        pids.size() < kPerThread
            ? 1
            : std::min<std::size_t>({8, idleCores(places, cores) + 1, pids.size() / kPerThread + 1});
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no thread to be had: this one does the rest
        }
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (found[i].devices.empty())
            continue;
        const std::string pid = std::to_string(pids[i]);
        std::vector<int> ends;  // the ptys whose master side it holds: it is their far end
        for (const std::string& fd : found[i].masters)
            ends.push_back(ttyIndexOf(procFd, pid + "/fdinfo/" + fd));
        std::string name;
        for (const dev_t device : found[i].devices) {
            const auto range =
                std::equal_range(byDevice.begin(), byDevice.end(), std::make_pair(device, std::size_t(0)),
                                 [](const std::pair<dev_t, std::size_t>& x,
                                    const std::pair<dev_t, std::size_t>& y) { return x.first < y.first; });
            for (auto at = range.first; at != range.second; ++at) {
                const Query& query = queries[at->second];
                if (long(query.self) == pids[i] ||
                    (query.ptyIndex >= 0 &&
                     std::find(ends.begin(), ends.end(), query.ptyIndex) != ends.end()))
                    continue;
                if (name.empty())
                    name = processName(places.proc, pid) + " (pid " + pid + ")";
                holders[at->second].push_back(name);
            }
        }
    }
    ::close(procFd);
    return holders;
}

}  // namespace

std::vector<std::string> holdersOf(dev_t device, pid_t self, const HostPlaces& places) {
    return scanHolders({{device, self, -1}}, places, nullptr)[0];
}

int ptyIndex(dev_t device) {
    // Unix98 pty slaves: majors 136 to 143, 256 minors each.
    const unsigned major = ::major(device);
    return major >= 136 && major <= 143 ? int((major - 136) * 256 + ::minor(device)) : -1;
}

std::vector<std::string> lockFreeHoldersOf(dev_t device, pid_t self, const HostPlaces& places,
                                           const std::atomic<bool>* stop) {
    return lockFreeHoldersOfEach({{device, self}}, places, stop)[0];
}

std::vector<std::vector<std::string>> lockFreeHoldersOfEach(const std::vector<PortLook>& looks,
                                                            const HostPlaces& places,
                                                            const std::atomic<bool>* stop) {
    std::vector<Query> queries;
    for (const PortLook& look : looks)
        queries.push_back({look.device, look.self, ptyIndex(look.device)});
    return scanHolders(queries, places, stop);
}

std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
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
        if (!(fields >> number >> kind) || kind == "->" || !(fields >> mode >> access >> pid >> file))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (kind != "FLOCK" || std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        if (makedev(major, minor) == node.st_dev && inode == (unsigned long long)node.st_ino)
            holders.push_back(processName(places.proc, pid) + " (pid " + pid + ")");
    }
    return holders;
}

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
        if (st && (st->st_mode & 060) != 060) {
            // No group can open it: joining the device's group would not help.
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(st->st_mode & 07777));
            text += std::string(": the device's mode ") + mode +
                    " lets no group read and write it (group \"" + groupName(st->st_gid) +
                    "\"); the udev rule that sets its mode and group lies under /etc/udev/rules.d or "
                    "/usr/lib/udev/rules.d (udevadm info -a -n " +
                    path + " gives the attributes to match)";
        } else if (st) {
            text += ": the user must be in the group \"" + groupName(st->st_gid) +
                    "\" that owns the device (sudo usermod -aG " + groupName(st->st_gid) +
                    " $USER, then log in again)";
        }
        return text;
    }
    if (error == EBUSY || error == EWOULDBLOCK) {
        // The lock's holder where /proc/locks shows it, else every program that has it open.
        std::vector<std::string> holders;
        if (st && error == EWOULDBLOCK)
            holders = lockHoldersOf(*st, places);
        if (st && holders.empty())
            holders = holdersOf(st->st_rdev, ::getpid(), places);
        const bool modemManager = std::any_of(holders.begin(), holders.end(), isModemManager);
        // A pseudo-terminal is always new; only a device node says when it was plugged in.
        const bool young = st && path.rfind("/dev/pts/", 0) != 0 &&
                           nowSeconds - (long long)st->st_ctime < kJustPluggedSeconds;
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
