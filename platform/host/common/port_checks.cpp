// The checks of an open port beside the run (port_checks.h).
#include "platform/host/common/port_checks.h"

#include <algorithm>
#include <vector>

#include "platform/host/common/end_requests.h"

namespace pc {

namespace {

std::vector<PortCheck*> g_checks;

}  // namespace

void addPortCheck(PortCheck* check) {
    g_checks.push_back(check);
}

void removePortCheck(PortCheck* check) {
    g_checks.erase(std::remove(g_checks.begin(), g_checks.end(), check), g_checks.end());
}

void awaitPortChecks() {
    // A check only requests the end; it is served once every check has been awaited.
    for (PortCheck* check : g_checks)
        check->await();
    serveEndRequest();
}

}  // namespace pc
