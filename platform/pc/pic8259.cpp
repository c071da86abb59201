#include "platform/pc/pic8259.h"

namespace pc {

void Pic8259::setLevel(int input, bool level) {
    const unsigned char bit = static_cast<unsigned char>(1u << (input & 7));
    if (level && !(m_levels & bit))
        m_irr |= bit;
    if (level)
        m_levels |= bit;
    else
        m_levels &= static_cast<unsigned char>(~bit);
}

unsigned char Pic8259::read(unsigned offset) const {
    if (offset & 1)
        return m_imr;
    return m_readIsr ? m_isr : m_irr;
}

void Pic8259::write(unsigned offset, unsigned char value) {
    if (offset & 1) {
        m_imr = value;
        return;
    }
    if (value & 0x10)
        return;          // ICW1: the machine keeps its fixed programming
    if (value & 0x08) {  // OCW3
        if (value & 0x02)
            m_readIsr = (value & 0x01) != 0;
        return;
    }
    // OCW2: only the two end-of-interrupt forms are used on this machine.
    switch (value & 0xE0) {
        case 0x20:
            endOfInterrupt(-1);
            break;
        case 0x60:
            endOfInterrupt(value & 7);
            break;
        default:
            break;
    }
}

int Pic8259::pending() const {
    const unsigned char requests = static_cast<unsigned char>(m_irr & ~m_imr);
    if (requests == 0)
        return -1;  // the usual case, asked after every port access
    for (int input = 0; input < 8; ++input) {
        const unsigned char bit = static_cast<unsigned char>(1u << input);
        if (m_isr & bit)
            return -1;  // this one or a higher one is in service: nothing below it
        if (requests & bit)
            return input;
    }
    return -1;
}

int Pic8259::acknowledge(int input) {
    const unsigned char bit = static_cast<unsigned char>(1u << (input & 7));
    m_irr &= static_cast<unsigned char>(~bit);
    m_isr |= bit;
    return m_vectorBase + (input & 7);
}

void Pic8259::endOfInterrupt(int input) {
    if (input < 0) {
        for (input = 0; input < 8 && !(m_isr & (1u << input)); ++input) {
        }
        if (input == 8)
            return;
    }
    m_isr &= static_cast<unsigned char>(~(1u << input));
}

}  // namespace pc
