// The checks of an open port that go on beside the run rather than before its first byte: on
// Linux, the look for other programs that hold the device open without a lock, which takes a pass
// over every process.
//
// A check that finds the port may not be used requests EndCause::PortRefused (end_requests.h) with
// the line that says why, in the words of a port refused at open; the program ends as that port
// would have (status 3). The run may ask the printer for no transfer, store nothing it received,
// rewrite no work file, nor end with status 0, before every check is done: it calls
// awaitPortChecks() first. Checks are registered and used on the program's own thread; what a
// check runs beside it is its own affair.
#ifndef PLATFORM_PORT_CHECKS_H
#define PLATFORM_PORT_CHECKS_H

#include <string>

namespace pc {

class PortCheck {
  public:
    virtual ~PortCheck() = default;
    // What the check's line calls the port: "COM1 (/dev/ttyUSB0)". The machine names it when it
    // opens the port's wiring; until then the check names the device alone.
    virtual void setPortLabel(const std::string& label) = 0;
    // Waits until the check is done (or an end has been requested meanwhile) and acts on its
    // result once: a request to end, or a line that only names what was found.
    virtual void await() = 0;
};
void addPortCheck(PortCheck* check);
void removePortCheck(PortCheck* check);
// Every registered check awaited, then a pending request served (which typically ends the run).
void awaitPortChecks();

}  // namespace pc

#endif
