// The simulated printer behind a COM port of the emulated PC, on the virtual clock.
//
// Every byte takes its character time (10 bits at 8N1) at the speed its sender is set to; a byte
// sent at one speed or format and received at another arrives garbled, always the same way: a byte
// sent slower than the receiver reads arrives as 0x00, bytes sent faster arrive as one 0xFF per as
// many bytes as the speeds differ (115200 read at 9600: one 0xFF per 12 bytes), and a byte of
// another character format at the same speed arrives as 0x00.
//
// For a test:
//   auto line = std::make_unique<sim::PrinterLine>(description);
//   sim::Printer& printer = line->printer();       // log, transfers, faults, issueDocuments
//   pc::Machine m(pc::ClockKind::Virtual);
//   m.attach(1, std::move(line));
//   pc::install(&m);
// or, behind TAVRIN_COMn=sim / sim:FILE: sim::registerLineKind() before the machine is built, and
// sim::PrinterLine::of(machine.line(n)) to reach the printer.
#ifndef SIM_PRINTER_LINE_H
#define SIM_PRINTER_LINE_H

#include <deque>
#include <memory>
#include <string>

#include "platform/host/line.h"
#include "sim/printer.h"

namespace sim {

class PrinterLine : public pc::Line {
  public:
    explicit PrinterLine(const PrinterDescription& description, std::string name = "sim");
    explicit PrinterLine(std::unique_ptr<Printer> printer, std::string name = "sim");

    // Whoever holds the printer may change what it does next, so the quiet time is forgotten.
    Printer& printer() {
        m_quietUntil = 0;
        return *m_printer;
    }
    // The printer behind a machine's line, or null when the line is not a simulated printer.
    static Printer* of(pc::Line* line);

    void configure(const pc::LineSettings& settings, pc::Micros now) override;
    void transmit(unsigned char byte, pc::Micros now) override;
    bool receive(pc::Micros now, unsigned char& byte, pc::Micros& arrival) override;
    pc::Micros nextEvent(pc::Micros now) override;
    std::string name() const override { return m_name; }

  private:
    struct InFlight {
        unsigned char byte;
        pc::Micros at;       // when it reaches the printer
        unsigned long baud;  // the host's speed when it was sent
        bool format8N1;
    };
    struct Arrived {
        unsigned char byte;
        pc::Micros at;
    };

    // Moves the line and the printer on to `now`, in the order things happen.
    void run(pc::Micros now);
    // What a receiver at `receiverBaud` makes of a byte sent at `senderBaud`; false: nothing.
    static bool garble(unsigned char& byte, unsigned long senderBaud, bool sameFormat,
                       unsigned long receiverBaud, unsigned long& fastCount);

    std::unique_ptr<Printer> m_printer;
    std::string m_name;
    pc::LineSettings m_host;  // what the PC's UART is set to
    std::deque<InFlight> m_inbound;
    std::deque<Arrived> m_arrived;
    pc::WirePacer m_inboundPacer;  // the host's bytes on their way to the printer
    unsigned long m_fastToPrinter = 0;
    unsigned long m_fastToHost = 0;
    // Nothing happens on this line before this time unless the PC sends: run() ends at once.
    // The machine asks the line on every port access and clock reading, so this saves
    // recomputing the printer's schedule each time.
    pc::Micros m_quietUntil = 0;
};

// Registers the kind "sim" with the emulated PC, on the virtual clock: "sim" is the default printer,
// "sim:FILE" the printer a description file gives (a bad file: no line, and the reason).
void registerLineKind();

}  // namespace sim

#endif
