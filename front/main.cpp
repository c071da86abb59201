// TAVRIN's entry point: wires the emulated PC from the environment (TAVRIN_COM1..4, where "sim"
// names the built-in simulated printer) and runs the command line.
#include <cstdio>
#include <exception>
#include <memory>

#include "front/integrity.h"
#include "front/mfdexit.h"
#include "front/runreport.h"
#include "front/tavrin.h"
#include "front/workfiles.h"
#include "platform/host/common/end_requests.h"
#include "platform/host/end_signals.h"
#include "platform/host/process.h"
#include "platform/pc/machine.h"
#include "sim/printer_line.h"

namespace {

const char* szOutputArgument = nullptr;

// The machine's time, read without moving a virtual clock on.
long long MachineMs() {
    const pc::Machine* lpMachine = pc::installed();
    return lpMachine ? (long long)(lpMachine->now() / 1000) : 0;
}

// The wire trace is never written into the output file or a work file: it would destroy them.
bool TraceRefused(const char* szTrace) {
    if (!NamesARunFile(szTrace, szOutputArgument))
        return false;
    std::fprintf(stderr,
                 "tavrin: TAVRIN_TRACE=%s names the output file or a work file; the run goes on untraced\n",
                 szTrace);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The first steps, before anything else can take time: no file the run opens may take the
    // number of a standard stream the run was started without; a signal from here on ends the run
    // through its own end; and TAVRIN.RET no longer says an earlier run's status.
    pc::host::openMissingStandardStreams();
    pc::installEndSignals();
    // An exception that nothing caught, wherever it was thrown, ends the run through MFDExit with
    // a status, never by an abort.
    std::set_terminate(MFDExitOnException);
    WriteProvisionalResult();
    ReserveMemoryForTheEnd();
    try {
        szOutputArgument = OutputArgument(argc, argv);
        WriteProvisionalReport(szOutputArgument);
        sim::registerLineKind();
        // Static, so that the machine (and the host devices it restores) is taken down by the
        // normal process end that MFDExit reaches.
        static std::unique_ptr<pc::Machine> machine = pc::Machine::fromEnvironment(TraceRefused);
        pc::install(machine.get());
        InstallRunReport(MachineMs);
        // A signal that came before its handler ends the run now.
        pc::serveEndRequest();
        RunTavrin(argc, argv);
    } catch (...) {
        // The exception unwound RunTavrin: its stream, serial interface and protocol object are
        // gone, so the end must not read through them.
        runReport.ForgetRunObjects();
        MFDExitOnException();
    }
}
