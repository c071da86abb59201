// Why a host serial device cannot be opened, in words a user can act on.
//
// Each text is the reason part of the one line "tavrin: COMn (PATH): REASON" that the machine prints
// when a port's wiring cannot be opened: a missing device (with the stable names under
// /dev/serial/by-id/ that do exist), permission denied (naming the group that owns the device), a
// port held by another program (naming it where /proc shows it), a device still busy right after
// being plugged in (a modem manager probing it), the system console. Nothing here opens a device.
#ifndef PLATFORM_HOST_DIAGNOSIS_H
#define PLATFORM_HOST_DIAGNOSIS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace pc {
namespace hostline {

// Where the host lists its serial devices by stable names, and where it shows its processes.
struct HostPlaces {
    std::string byId = "/dev/serial/by-id";
    std::string proc = "/proc";
};

// The entries of places.byId, each as "PATH (DEVICE)" with the device it leads to ("ttyUSB0"),
// in name order; empty when there are none.
std::vector<std::string> stableNames(const HostPlaces& places);

// The name of group `gid`, or its number when it has no name.
std::string groupName(gid_t gid);

// The programs other than process `self` that hold character device `device` open, as
// "NAME (pid N)" joined by ", "; only those whose descriptors this process may look at.
std::vector<std::string> holdersOf(dev_t device, pid_t self, const HostPlaces& places);

// The index of the pseudo-terminal whose slave side is `device` (/dev/pts/N: N); -1 for any other
// device.
int ptyIndex(dev_t device);

// The programs other than `self` that hold `device` open, as holdersOf, but not those that are the
// other end of the cable: a process that also holds the master side of the same pseudo-terminal
// (a simulator, a relay) is what the port leads to, not a holder. In pid order. For the open
// descriptors of programs that take no lock, which the port's flock cannot keep out. Once `stop`
// (when given) is set, the look ends within a process or so and its result is incomplete.
std::vector<std::string> lockFreeHoldersOf(dev_t device, pid_t self, const HostPlaces& places,
                                           const std::atomic<bool>* stop = nullptr);

// One port's look for lockFreeHoldersOf: its device, and the run that opened it.
struct PortLook {
    dev_t device;
    pid_t self;
};

// lockFreeHoldersOf for each of `looks`, in one pass over the processes: element i is what
// lockFreeHoldersOf(looks[i].device, looks[i].self, places, stop) gives.
std::vector<std::vector<std::string>> lockFreeHoldersOfEach(const std::vector<PortLook>& looks,
                                                            const HostPlaces& places,
                                                            const std::atomic<bool>* stop = nullptr);

// The items joined by ", ".
std::string join(const std::vector<std::string>& items);

// The programs that hold a flock on the file `node` (a device node's stat), from /proc/locks.
std::vector<std::string> lockHoldersOf(const struct stat& node, const HostPlaces& places);

// The reason text for a device at `path` that failed to open or lock with `error` (an errno value;
// EWOULDBLOCK stands for a lock held elsewhere). `st` is the device's stat when it has one (null
// for a missing device); `nowSeconds` is the host's time, for "just plugged in".
std::string openFailureText(int error, const std::string& path, const struct stat* st, long long nowSeconds,
                            const HostPlaces& places);

// The text for the system console, which is never taken.
std::string consoleText();

}  // namespace hostline
}  // namespace pc

#endif
