// The kind "sim" of the emulated PC's port wiring (printer_line.h).
#include "platform/pc/machine.h"
#include "sim/printer_line.h"

namespace sim {

void registerLineKind() {
    pc::registerLineKind(
        "sim",
        [](const std::string& argument, std::string& error) -> std::unique_ptr<pc::Line> {
            PrinterDescription description = defaultPrinter();
            if (!argument.empty() && !loadDescription(argument, description, error)) {
                return nullptr;
            }
            return std::make_unique<PrinterLine>(description, argument.empty() ? "sim" : "sim:" + argument);
        },
        true);
}

}  // namespace sim
