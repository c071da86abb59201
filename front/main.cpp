// TAVRIN's entry point: wires the emulated PC from the environment (TAVRIN_COM1..4, where "sim"
// names the built-in simulated printer) and runs the command line.
#include <memory>

#include "front/runreport.h"
#include "front/tavrin.h"
#include "platform/machine.h"
#include "sim/printer_line.h"

namespace {

// The machine's time, read without moving a virtual clock on.
long long MachineMs() {
    const pc::Machine* lpMachine = pc::installed();
    return lpMachine ? (long long)(lpMachine->now() / 1000) : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    sim::registerLineKind();
    // Static, so that the machine (and the host devices it restores) is taken down by the normal
    // process end that MFDExit reaches.
    static std::unique_ptr<pc::Machine> machine = pc::Machine::fromEnvironment();
    pc::install(machine.get());
    InstallRunReport(MachineMs);
    RunTavrin(argc, argv);
}
