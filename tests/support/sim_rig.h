// The download stack on a virtual-clock PC with the simulated printer on COM1: the machine, the
// printer behind the line, the output stream and the UART driver on its default IRQ. Fixtures
// derive from it and build their protocol objects on `serial` and `stream`.
#ifndef TESTS_SUPPORT_SIM_RIG_H
#define TESTS_SUPPORT_SIM_RIG_H

#include <memory>
#include <string>

#include "platform/pc/machine.h"
#include "serial/dsi.h"
#include "sim/printer_line.h"
#include "stream/dosoutputstream.h"

namespace test {

struct SimRig {
    void StartRig(const sim::PrinterDescription& description, const std::string& outputFile) {
        auto line = std::make_unique<sim::PrinterLine>(description);
        printer = &line->printer();
        machine = std::make_unique<pc::Machine>(pc::ClockKind::Virtual);
        machine->attach(1, std::move(line));
        pc::install(machine.get());
        stream = std::make_unique<CDosOutputStream>(outputFile.c_str());
        char com[] = "COM1";
        serial = std::make_unique<CDosSerialInterface>(com);
        serial->SetIrq(0xFFFF);
    }
    ~SimRig() { pc::install(nullptr); }

    sim::Printer* printer = nullptr;
    std::unique_ptr<pc::Machine> machine;
    std::unique_ptr<CDosOutputStream> stream;
    std::unique_ptr<CDosSerialInterface> serial;
};

}  // namespace test

#endif
