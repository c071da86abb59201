// One 8259 programmable interrupt controller, as a PC's BIOS leaves it programmed: edge triggered,
// fixed priority (input 0 highest), fixed vector base, normal (not automatic) end of interrupt.
//
// Eight inputs. A rising edge on an input latches its bit in IRR; a request is offered to the CPU
// when its IMR bit is clear and no input of the same or higher priority is in service (ISR). The
// CPU's acknowledge moves the bit from IRR to ISR; it stays there, blocking itself and every lower
// input, until an end of interrupt clears it. Ports: offset 0 is the command port (EOI 0x20,
// specific EOI 0x60+n, OCW3 0x0A/0x0B choosing whether a read returns IRR or ISR), offset 1 the
// mask register. The initialisation sequence (ICW1..ICW4), rotation, polling and special mask mode
// are not used by anything on this machine: an ICW1 is ignored.
#ifndef PLATFORM_PIC8259_H
#define PLATFORM_PIC8259_H

#include <cstdint>

namespace pc {

class Pic8259 {
  public:
    explicit Pic8259(int vectorBase) : m_vectorBase(vectorBase) {}

    // The level of input `input` (0..7) is now `level`. Only a rising edge latches a request; a
    // request stays latched when the level falls again before the acknowledge.
    void setLevel(int input, bool level);

    unsigned char read(unsigned offset) const;
    void write(unsigned offset, unsigned char value);

    // The input whose request the CPU would be offered now, or -1: the highest-priority unmasked
    // request, provided no input of the same or higher priority is in service.
    int pending() const;
    // The CPU acknowledges `input` (as returned by pending()): IRR to ISR. Returns its vector.
    int acknowledge(int input);

    unsigned char irr() const { return m_irr; }
    unsigned char isr() const { return m_isr; }
    unsigned char imr() const { return m_imr; }
    int vectorBase() const { return m_vectorBase; }

  private:
    void endOfInterrupt(int input);  // -1: the highest-priority input in service

    int m_vectorBase;
    unsigned char m_irr = 0;
    unsigned char m_isr = 0;
    unsigned char m_imr = 0xFF;
    unsigned char m_levels = 0;  // last level seen on each input, for edge detection
    bool m_readIsr = false;      // OCW3: a command-port read returns ISR instead of IRR
};

}  // namespace pc

#endif
