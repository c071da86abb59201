// The simulated printer behind a COM port (printer_line.h).
#include "sim/printer_line.h"

#include <algorithm>

namespace sim {

PrinterLine::PrinterLine(const PrinterDescription& description, std::string name)
    : PrinterLine(std::make_unique<Printer>(description), std::move(name)) {}

PrinterLine::PrinterLine(std::unique_ptr<Printer> printer, std::string name)
    : m_printer(std::move(printer)), m_name(std::move(name)) {}

Printer* PrinterLine::of(pc::Line* line) {
    PrinterLine* p = dynamic_cast<PrinterLine*>(line);
    return p ? &p->printer() : nullptr;
}

bool PrinterLine::garble(unsigned char& byte, unsigned long senderBaud, bool sameFormat,
                         unsigned long receiverBaud, unsigned long& fastCount) {
    if (senderBaud == receiverBaud) {
        if (!sameFormat) {
            byte = 0x00;
        }
        return true;
    }
    if (senderBaud < receiverBaud) {
        byte = 0x00;  // a long start bit read as a character of zeros
        return true;
    }
    // Several fast characters pass within one slow one, mostly read as stop-level bits.
    const unsigned long ratio = std::max(1ul, senderBaud / std::max(1ul, receiverBaud));
    if (++fastCount % ratio != 0) {
        return false;
    }
    byte = 0xFF;
    return true;
}

void PrinterLine::run(pc::Micros now) {
    if (now < m_quietUntil) {
        return;
    }
    for (;;) {
        const pc::Micros in = m_inbound.empty() ? pc::kNever : m_inbound.front().at;
        const pc::Micros out = m_printer->nextOutput();
        const pc::Micros timer = m_printer->nextDeadline();
        const pc::Micros t = std::min({in, out, timer});
        if (t > now) {
            m_quietUntil = t;
            return;
        }
        if (in == t) {
            InFlight f = m_inbound.front();
            m_inbound.pop_front();
            m_printer->advance(t);
            if (garble(f.byte, f.baud, f.format8N1, m_printer->baud(), m_fastToPrinter)) {
                m_printer->receive(f.byte, t);
            }
        } else if (out == t) {
            Outgoing o;
            if (m_printer->takeOutput(t, o)) {
                const bool host8N1 = m_host.dataBits == 8 && m_host.parity == 'N';
                if (garble(o.byte, o.baud, host8N1, m_host.baud, m_fastToHost)) {
                    m_arrived.push_back(Arrived{o.byte, o.at});
                }
            }
        } else {
            m_printer->advance(t);
        }
    }
}

void PrinterLine::configure(const pc::LineSettings& settings, pc::Micros now) {
    run(now);
    m_host = settings;
    m_quietUntil = 0;  // what arrives from now on is garbled or not by the new settings
}

void PrinterLine::transmit(unsigned char byte, pc::Micros now) {
    run(now);
    // A byte handed over at `now` is complete one character time later, or one after the byte
    // before it while the wire is busy.
    const pc::Micros at = m_inboundPacer.next(now + m_host.characterTime(), m_host);
    m_inbound.push_back(InFlight{byte, at, m_host.baud, m_host.dataBits == 8 && m_host.parity == 'N'});
    m_quietUntil = std::min(m_quietUntil, at);
}

bool PrinterLine::receive(pc::Micros now, unsigned char& byte, pc::Micros& arrival) {
    run(now);
    if (m_arrived.empty()) {
        return false;
    }
    byte = m_arrived.front().byte;
    arrival = m_arrived.front().at;
    m_arrived.pop_front();
    return true;
}

pc::Micros PrinterLine::nextEvent(pc::Micros now) {
    run(now);
    return m_quietUntil;
}

}  // namespace sim
