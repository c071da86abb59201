/*
 * Emulates a serial chip's registers and the timing of its receiver. Received bytes pass from the
 * line through take() into m_incoming, each stamped with the time it is due, and play() moves them
 * one at a time into m_fifo, where read() collects them. The divisor, LCR and MCR yield the
 * settings, which set both the pace of reception and the length of the timeout. Whatever may alter
 * an interrupt cause is followed by update(), which derives m_iir and the output level from the
 * current state. Events have to be played in the order pendingEvent() gives them, because m_played
 * only moves forward.
 */
#include "platform/pc/uart16550.h"

#include <algorithm>

namespace pc {

namespace {
// Indexed by the top two bits of an FCR value: 0x87 >> 6 is 2, which selects 8.
constexpr unsigned kTriggerLevels[4] = {1, 4, 8, 14};
constexpr unsigned kTimeoutCharacters = 4;
}  // namespace

Uart16550::Uart16550() {
    recomputeSpeed();
    m_pushed = settings();
}

void Uart16550::connect(Line* line, Micros now) {
    m_line = line;
    m_pushed = settings();
    if (m_line)
        m_line->configure(m_pushed, now);
}

// Derived afresh from the registers on each call, so it also shows changes not yet pushed to the
// line. LCR 0x1B gives 5 + 3 = 8 data bits, one stop bit (0x04 clear) and, with 0x08 set and 0x10
// from the mask, parity 'E'.
LineSettings Uart16550::settings() const {
    LineSettings s;
    s.baud = m_baud;
    s.dataBits = 5 + (m_lcr & 0x03);
    s.stopBits = (m_lcr & 0x04) ? 2 : 1;
    if (!(m_lcr & 0x08))
        s.parity = 'N';
    else
        switch (m_lcr & 0x30) {
            case 0x00:
                s.parity = 'O';
                break;
            case 0x10:
                s.parity = 'E';
                break;
            case 0x20:
                s.parity = 'M';
                break;
            default:
                s.parity = 'S';
                break;
        }
    s.dtr = (m_mcr & kDtr) != 0;
    s.rts = (m_mcr & kRts) != 0;
    return s;
}

// The division truncates: divisor 12 gives 9600, divisor 7 gives 16457. The divisor has at most 16
// bits, so the result is never below 1.
void Uart16550::recomputeSpeed() {
    // A divisor of 0 does not clock the UART at all; the last usable speed stays in force.
    if (m_divisor != 0)
        m_baud = 115200ul / m_divisor;
}

Micros Uart16550::timeoutAfter(Micros at) const {
    return at + settings().charactersTime(kTimeoutCharacters);
}

// A change held back by DLAB is not lost: m_pushed stays as it was, so the next call with DLAB
// clear still finds the difference.
void Uart16550::pushSettings(Micros now) {
    if (m_lcr & kDlab)
        return;
    const LineSettings s = settings();
    if (s == m_pushed)
        return;
    m_pushed = s;
    if (m_line)
        m_line->configure(s, now);
}

unsigned char Uart16550::lsr() const {
    unsigned char value = kThrEmpty | kTransmitterEmpty;
    if (!m_fifo.empty())
        value |= kDataReady;
    if (m_overrun)
        value |= kOverrunError;
    return value;
}

// With the FIFO on, fewer bytes than the trigger level do not count here; the character timeout
// reports those.
bool Uart16550::dataAvailable() const {
    if (m_fifo.empty())
        return false;
    return !m_fifoEnabled || m_fifo.size() >= m_triggerLevel;
}

// The order of the tests is the interrupt priority. The timeout comes before the data test because
// both can hold at once, and then the timeout is the one reported.
void Uart16550::update() {
    unsigned char code = kNoInterrupt;
    if ((m_ier & kLineStatus) && m_overrun)
        code = kLineStatusInt;
    else if ((m_ier & kReceivedData) && m_timeoutPending)
        code = kCharacterTimeout;
    else if ((m_ier & kReceivedData) && dataAvailable())
        code = kDataAvailable;
    else if ((m_ier & kThrEmptyInt) && m_thrInterrupt)
        code = kTransmitterEmptyInt;
    // The two top bits tell the program that the FIFO is on, so data available reads as 0xC4
    // instead of 0x04. Comparisons with the codes must mask them off.
    m_iir = static_cast<unsigned char>(code | (m_fifoEnabled ? 0xC0 : 0x00));

    // OUT2 gates only the output; m_iir still names the cause for a program that polls.
    const bool level = code != kNoInterrupt && (m_mcr & kOut2);
    if (level != m_irqLevel) {
        // Stored before the callback runs, so irqOutput() already gives the new level inside it.
        m_irqLevel = level;
        if (m_irqOutput)
            m_irqOutput(level);
    }
}

// Leaves m_incoming and m_overrun alone: bytes still on the wire arrive later, and an overrun
// stays reported until LSR is read.
void Uart16550::clearReceiver() {
    m_fifo.clear();
    m_timeoutPending = false;
    m_timeoutDeadline = kNever;
}

void Uart16550::receiveByte(unsigned char byte, Micros at) {
    const unsigned capacity = m_fifoEnabled ? kFifoSize : 1;
    if (m_fifo.size() >= capacity) {
        m_overrun = true;
        ++m_overruns;
        // A full FIFO keeps what it holds and loses the new byte; the single holding register of
        // FIFO-less operation is overwritten instead.
        if (!m_fifoEnabled)
            m_fifo.back() = byte;
    } else {
        m_fifo.push_back(byte);
    }
    // Even a byte that was lost counts as activity: it withdraws a pending timeout and starts the
    // four characters again.
    m_timeoutPending = false;
    m_timeoutDeadline = timeoutAfter(at);
}

// The due time is fixed here with the settings of this moment; a later change of speed does not
// move bytes already queued.
void Uart16550::queueIncoming(unsigned char byte, Micros arrival) {
    // What has been played cannot be undone: a byte reported late by its line enters no sooner.
    m_incoming.push_back({byte, m_pacer.next(std::max(arrival, m_played), settings())});
}

// The tap is given the line's own arrival time, not the paced time at which the byte enters the
// FIFO.
bool Uart16550::take(Micros now) {
    bool took = false;
    unsigned char byte;
    Micros arrival;
    while (m_line && m_line->receive(now, byte, arrival)) {
        if (m_tap)
            m_tap(false, byte, arrival);
        queueIncoming(byte, arrival);
        took = true;
    }
    return took;
}

// Without the FIFO a deadline is still stored but ignored, so only queued bytes count as events
// then.
Micros Uart16550::pendingEvent() const {
    Micros next = m_incoming.empty() ? kNever : m_incoming.front().due;
    // A byte due at the timeout's own time comes first and holds the timeout off.
    if (m_fifoEnabled && !m_fifo.empty() && !m_timeoutPending && m_timeoutDeadline < next)
        next = m_timeoutDeadline;
    return next;
}

void Uart16550::play(Micros at) {
    m_played = std::max(m_played, at);
    if (!m_incoming.empty() && m_incoming.front().due <= at) {
        // The byte's own due time is used, not `at`, so a late call does not stretch the timeout
        // that follows.
        receiveByte(m_incoming.front().byte, m_incoming.front().due);
        m_incoming.pop_front();
    } else if (m_fifoEnabled && !m_fifo.empty() && !m_timeoutPending && at >= m_timeoutDeadline) {
        m_timeoutPending = true;
    } else {
        return;
    }
    update();
}

Micros Uart16550::nextRise() const {
    if (!(m_mcr & kOut2) || !(m_ier & kReceivedData))
        return (m_ier & (kLineStatus | kModemStatus)) ? pendingEvent() : kNever;
    // With the output already up, or with causes beyond the trigger level and timeout, no forecast
    // is made and the next event is the answer.
    if (m_irqLevel || (m_ier & kLineStatus) || !m_fifoEnabled)
        return pendingEvent();
    // Simulates the queue without changing it. With level 4, two bytes held and two more due
    // before each deadline, the count goes 3, then 4, and the second byte's time is returned.
    std::size_t count = m_fifo.size();
    Micros deadline = count && !m_timeoutPending ? m_timeoutDeadline : kNever;
    for (const Incoming& in : m_incoming) {
        if (in.due > deadline)
            return deadline;
        if (++count >= m_triggerLevel)
            return in.due;
        deadline = timeoutAfter(in.due);
    }
    return deadline;
}

bool Uart16550::service(Micros now) {
    bool changed = take(now);
    // Ends because each play() consumes the event just named, and a byte entering the FIFO may
    // schedule a timeout that is also due by `now`.
    for (Micros at = pendingEvent(); at <= now; at = pendingEvent()) {
        play(at);
        changed = true;
    }
    return changed;
}

Micros Uart16550::nextEvent(Micros now) const {
    const Micros next = pendingEvent();
    // An overdue event gives now + 1, so the result lies after `now`: an event due at 90 asked
    // about at 100 gives 101.
    return next > now ? next : (next == kNever ? kNever : now + 1);
}

unsigned char Uart16550::read(unsigned offset, Micros now) {
    unsigned char value = 0;
    switch (offset & 7) {
        case kData:
            if (m_lcr & kDlab)
                return static_cast<unsigned char>(m_divisor & 0xFF);
            // Reading an empty receiver returns the last byte again and leaves the timeout alone.
            if (!m_fifo.empty()) {
                m_lastReceived = m_fifo.front();
                m_fifo.pop_front();
                m_timeoutPending = false;
                m_timeoutDeadline = m_fifo.empty() ? kNever : timeoutAfter(now);
            }
            value = m_lastReceived;
            break;
        case kIer:
            if (m_lcr & kDlab)
                return static_cast<unsigned char>(m_divisor >> 8);
            return m_ier;
        case kIir:
            value = m_iir;
            // Reading IIR acknowledges the transmitter cause only if it was the one reported;
            // behind a higher cause it stays pending and shows up later.
            if ((m_iir & 0x0F) == kTransmitterEmptyInt)
                m_thrInterrupt = false;
            break;
        case kLcr:
            return m_lcr;
        case kMcr:
            return m_mcr;
        case kLsr:
            value = lsr();
            // Cleared after `value` was taken, so each overrun condition is reported by one read.
            m_overrun = false;
            break;
        case kMsr:
            // No modem status changes are modelled: CTS, DSR and DCD are on, as on a cable to a
            // powered printer; in loop mode they mirror RTS, DTR and OUT2.
            if (m_mcr & kLoop)
                return static_cast<unsigned char>(((m_mcr & kRts) ? 0x10 : 0) | ((m_mcr & kDtr) ? 0x20 : 0) |
                                                  ((m_mcr & kOut1) ? 0x40 : 0) |
                                                  ((m_mcr & kOut2) ? 0x80 : 0));
            return 0xB0;
        case kScr:
            return m_scr;
    }
    update();
    return value;
}

void Uart16550::write(unsigned offset, unsigned char value, Micros now) {
    switch (offset & 7) {
        case kData:
            if (m_lcr & kDlab) {
                // Each write replaces one half, so the speed passes through a middle value: from
                // 12, low byte 0x80 gives 128 (900 baud), then high byte 0x01 gives 384 (300
                // baud).
                m_divisor = (m_divisor & 0xFF00) | value;
                recomputeSpeed();
                return;
            }
            if (m_mcr & kLoop) {
                // A looped byte returns through the paced queue, and neither the line nor the tap
                // sees it.
                queueIncoming(value, now);
            } else {
                if (m_tap)
                    m_tap(true, value, now);
                if (m_line)
                    m_line->transmit(value, now);
            }
            // The transmitter hands the byte over at once, so THR is empty again at once.
            m_thrInterrupt = true;
            break;
        case kIer:
            if (m_lcr & kDlab) {
                m_divisor = (m_divisor & 0x00FF) | (unsigned(value) << 8);
                recomputeSpeed();
                return;
            }
            // Enabling the THR empty interrupt while THR is empty reports it at once.
            if ((value & kThrEmptyInt) && !(m_ier & kThrEmptyInt))
                m_thrInterrupt = true;
            m_ier = value & 0x0F;
            break;
        case kFcr: {
            m_fcr = value;
            const bool enable = (value & 0x01) != 0;
            // Emptying the receiver on a switch keeps the rule that without the FIFO at most one
            // byte is held.
            if (enable != m_fifoEnabled) {
                m_fifoEnabled = enable;
                clearReceiver();
            }
            if (!enable)
                break;  // the other FCR bits are only written together with FIFO enable
            if (value & 0x02)
                clearReceiver();
            m_triggerLevel = kTriggerLevels[value >> 6];
            break;
        }
        case kLcr:
            m_lcr = value;
            recomputeSpeed();
            // Clearing DLAB here is what finally sends a new divisor to the line.
            pushSettings(now);
            break;
        case kMcr:
            m_mcr = value & 0x1F;
            pushSettings(now);
            break;
        case kLsr:
        case kMsr:
            return;  // read-only on this machine
        case kScr:
            m_scr = value;
            return;
    }
    update();
}

}  // namespace pc
