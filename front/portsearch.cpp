#include "front/portsearch.h"

#include <cstring>

#include "platform/host/common/environment.h"
#include "platform/host/common/messages.h"
#include "platform/host/ports.h"
#include "platform/host/terminal.h"
#include "platform/pc/machine.h"
#include "platform/pc/port_search.h"
#include "protocol/dwprot.h"
#include "serial/dsi.h"

namespace {

// Tries one candidate on COM port nCom; "" when the printer answered there (the line is then
// kept), else what was met (the line closed again, its settings restored).
std::string TryPort(pc::Machine& machine, int nCom, char* szPort, unsigned int irq,
                    const std::string& szCandidate) {
    std::string szError;
    if (!machine.wireNow(nCom, szCandidate, szError))
        return szError;
    // Programs that hold the device open without a lock would take a share of its bytes; a run
    // would be refused on it, so the search goes on to the next port.
    const char* szShared = pc::environmentValue(pc::Variable::Shared);
    const bool bShared = szShared && std::strcmp(szShared, "1") == 0;
    const std::string szHolders = bShared ? "" : pc::host::lockFreeHolders(szCandidate);
    if (!szHolders.empty()) {
        machine.wire(nCom, "none");
        return "in use by another program, which holds it open without a lock: " + szHolders;
    }
    CDosSerialInterface Probe(szPort);
    Probe.SetIrq(irq);
    CDwProtocol Protocol(&Probe, nullptr, false);
    if (Protocol.ProbeConnection())
        return "";
    const bool bOpened = Protocol.Record().nFailure != SDownloadRecord::kPortNotOpened;
    machine.wire(nCom, "none");
    return bOpened ? "no answer" : "the port did not open";
}

}  // namespace

int PortNumber(const char* szPort) {
    static const char* const names[4] = {"COM1", "COM2", "COM3", "COM4"};
    for (int i = 0; i < 4; ++i)
        if (std::strncmp(szPort, names[i], 4) == 0)
            return i + 1;
    return 0;
}

std::string NoPortText(const char* szPort, const std::vector<PortTry>& tried) {
    if (tried.empty())
        return std::string("tavrin: ") + szPort + ": " +
               pc::variableName(pc::comVariable(PortNumber(szPort))) +
               "=auto found no serial port to try (status 3)";
    std::string szText =
        std::string("tavrin: ") + szPort + ": the printer answered on none of the ports tried (status 3): ";
    for (std::size_t i = 0; i < tried.size(); ++i)
        szText += (i ? "; " : "") + tried[i].szPort + " (" + tried[i].szOutcome + ")";
    return szText;
}

bool FindPrinterPort(char* szPort, unsigned int irq) {
    pc::Machine* lpMachine = pc::installed();
    const int nCom = PortNumber(szPort);
    if (!lpMachine || nCom == 0 || lpMachine->wiring(nCom) != pc::kAutoWiring)
        return true;
    std::vector<PortTry> tried;
    // Each try may take seconds: on a terminal the user sees which port is being tried.
    const bool bTerminal = pc::stderrIsTerminal();
    for (const std::string& szCandidate : pc::autoPortCandidates()) {
        if (bTerminal)
            pc::message("tavrin: %s: trying %s", szPort, szCandidate.c_str());
        const std::string szOutcome = TryPort(*lpMachine, nCom, szPort, irq, szCandidate);
        if (szOutcome.empty()) {
            pc::message("tavrin: %s: the printer answered on %s", szPort, szCandidate.c_str());
            return true;
        }
        tried.push_back(PortTry{szCandidate, szOutcome});
    }
    pc::message("%s", NoPortText(szPort, tried).c_str());
    return false;
}

std::string PortLineName(const char* szPort) {
    pc::Machine* lpMachine = pc::installed();
    const int nCom = PortNumber(szPort);
    pc::Line* lpLine = lpMachine && nCom ? lpMachine->line(nCom) : nullptr;
    return lpLine ? lpLine->name() : "";
}
