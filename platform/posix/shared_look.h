// One look for holders shared by the runs that open their ports at the same moment.
//
// The look for programs that hold a port without a lock (lockFreeHoldersOf) is a pass over every
// process of the host. A fleet of runs opening their ports together made one pass each, all at
// once, each slowed by all the others: the cost grew with the square of the fleet. Here the runs
// of one user meet in a directory of their own, and one pass serves every run that waits:
//
//   - a run that has opened and locked its port makes a request, an empty file whose name
//     (r.TOKEN) carries its pid, its pid namespace and its device;
//   - whichever run holds the directory's flock (pass.lock) takes every request there is at that
//     moment, makes one pass for all of them, and writes one answer, a line "TOKEN NAME" for each
//     holder found, linked under each request's answer name (a.TOKEN);
//   - a run takes its own answer as soon as it is there, or the flock when it is free; holding the
//     flock, it serves the requests waiting then, its own among them. It removes its request and
//     its answer as it goes;
//   - a run waits asleep on the directory's wake, a FIFO that the looker holds open through its
//     pass: the pass's end (or the looker's death) wakes every run waiting at once.
//
// A request is written after its run's open, and a pass takes only the requests written before it
// began, so no run trusts a look that began before its own open. Requests written during a pass
// wait for the next one: N runs at once make a few passes, not N.
//
// A looker that dies or stops leaves its flock to the kernel and the requests it took in place for
// the next looker. Files of a process that no longer exists are removed by the next looker. The
// directory must be this user's own (mode 0700, not a link) and every file read in it a regular
// file of this user's, opened without following a link; when the directory cannot be had (it is
// another user's, or cannot be made) or an answer is not to be trusted, the run makes its own pass,
// as a run alone always did.
#ifndef PLATFORM_POSIX_SHARED_LOOK_H
#define PLATFORM_POSIX_SHARED_LOOK_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/serial_diagnosis.h"

namespace pc {
namespace hostline {

// One pass for many ports: element i holds the holders of looks[i] (lockFreeHoldersOfEach).
typedef std::function<std::vector<std::vector<std::string>>(const std::vector<PortLook>& looks,
                                                            const std::atomic<bool>& stop)>
    HoldersPass;

// The directory where this user's runs share their looks: tavrin-looks-UID in the host's lock
// directory (/run/lock, else /var/lock), made when missing. Empty when none is fit for it.
std::string sharedLookDirectory();

// The holders of `look` (what pass({look}) would give), from a pass shared with the runs waiting
// in `dir` at the same moment. Makes its own pass when `dir` is empty or unfit, or when a shared
// answer is not to be trusted. Once `stop` is set it returns within a few milliseconds, and what
// it returns is not to be acted on.
std::vector<std::string> sharedLook(const std::string& dir, const PortLook& look, const HoldersPass& pass,
                                    const std::atomic<bool>& stop);

// sharedLook in sharedLookDirectory() with lockFreeHoldersOfEach on the host: the look a port
// opened by a run makes.
std::vector<std::string> sharedLockFreeHoldersOf(dev_t device, pid_t self, const std::atomic<bool>& stop);

}  // namespace hostline
}  // namespace pc

#endif
