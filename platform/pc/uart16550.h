// A 16550A UART: its registers, one interrupt output and one line.
//
// Registers by offset from the base address (DLAB is LCR bit 7):
//   0  RBR (read) / THR (write); DLL with DLAB set     4  MCR: DTR, RTS, OUT1, OUT2, LOOP
//   1  IER; DLM with DLAB set                          5  LSR: DR, OE, THRE, TEMT
//   2  IIR (read) / FCR (write)                        6  MSR
//   3  LCR                                             7  SCR
// The receive FIFO holds 16 bytes; a byte that arrives when it is full is dropped and sets OE (the
// FIFO contents are never overwritten). With the FIFO off the receiver holds one byte, and a new
// one overwrites it (and sets OE), as on a 16450. Interrupt causes in priority order: line status
// (OE) 0x06, character timeout 0x0C, data available 0x04 (FIFO count at the trigger level 1/4/8/14,
// or any byte with the FIFO off), transmitter empty 0x02; 0x01 means none. The character timeout
// fires when the FIFO holds data and nothing was received or read for four character times.
//
// The interrupt output reaches the bus only while MCR OUT2 is set, as on a PC's serial card: a
// driver that forgets OUT2 gets no interrupts. Every register access ends in update(), the one
// place that derives IIR and the output level.
//
// Transmission is immediate: a THR write hands the byte to the line at once and THRE and TEMT stay
// set. Reception is paced as on the wire: a byte enters the FIFO no sooner than one character time
// after the one before it, however many the line hands over at once (a host device read returns
// bursts); the wire format follows the divisor and LCR. Bytes of a burst are placed from its start
// (WirePacer), so a long burst takes its true time, not a per-byte rounded one.
//
// Line settings (speed 115200 / divisor, format from LCR, DTR and RTS from MCR) are pushed to the
// line only when they differ from what it was last told and DLAB is clear after an LCR or MCR
// write, so a line never sees the passing state of a divisor write.
#ifndef PLATFORM_UART16550_H
#define PLATFORM_UART16550_H

#include <cstdint>
#include <deque>
#include <functional>

#include "platform/host/line.h"

namespace pc {

class Uart16550 {
  public:
    enum Offset : unsigned {
        kData = 0,
        kIer = 1,
        kIir = 2,
        kFcr = 2,
        kLcr = 3,
        kMcr = 4,
        kLsr = 5,
        kMsr = 6,
        kScr = 7
    };
    enum LsrBits : unsigned char {
        kDataReady = 0x01,
        kOverrunError = 0x02,
        kThrEmpty = 0x20,
        kTransmitterEmpty = 0x40,
    };
    enum LcrBits : unsigned char { kDlab = 0x80 };
    enum McrBits : unsigned char { kDtr = 0x01, kRts = 0x02, kOut1 = 0x04, kOut2 = 0x08, kLoop = 0x10 };
    enum IerBits : unsigned char {
        kReceivedData = 0x01,
        kThrEmptyInt = 0x02,
        kLineStatus = 0x04,
        kModemStatus = 0x08
    };
    enum IirCodes : unsigned char {
        kNoInterrupt = 0x01,
        kLineStatusInt = 0x06,
        kCharacterTimeout = 0x0C,
        kDataAvailable = 0x04,
        kTransmitterEmptyInt = 0x02,
    };
    static constexpr unsigned kFifoSize = 16;

    typedef std::function<void(bool level)> IrqOutput;
    // Sees every byte on the wire: transmitted (true) or received (false), with its time.
    typedef std::function<void(bool transmitted, unsigned char byte, Micros time)> Tap;

    Uart16550();

    // The line at the other end of the cable (not owned; null: no cable). The line is told the
    // current settings at once.
    void connect(Line* line, Micros now);
    void setIrqOutput(IrqOutput output) { m_irqOutput = std::move(output); }
    void setTap(Tap tap) { m_tap = std::move(tap); }

    unsigned char read(unsigned offset, Micros now);
    void write(unsigned offset, unsigned char value, Micros now);

    // Takes from the line what it has received by `now`, moves the bytes that are due into the
    // FIFO, and fires the character timeout when its time has come. True when anything happened.
    // The same as take() followed by play() of every event due by `now`.
    bool service(Micros now);
    // The earliest time after `now` at which service() has something to do; kNever if nothing.
    Micros nextEvent(Micros now) const;

    // Service in steps, for a machine that plays what fell due while it was not looking in time
    // order, with interrupts in between (machine_impl.h):
    // Takes from the line what it has received by `now` into the queue of bytes on the wire. True
    // when it took any.
    bool take(Micros now);
    // Drops the bytes taken from the line and not yet clocked in: the line is being emptied (the
    // host had them already; on the wire they are only because the UART clocks them in at its
    // speed). Bytes taken afterwards set their own pace.
    void dropIncoming() {
        m_incoming.clear();
        m_pacer = WirePacer();
    }
    // When the next receiver event is due, whether or not that time has passed: the oldest byte on
    // the wire being clocked in, or the character timeout. kNever when none is scheduled.
    Micros pendingEvent() const;
    // Plays the one event pendingEvent() names, at its time `at`: one byte enters the FIFO (or is
    // lost to an overrun), or the character timeout fires.
    void play(Micros at);
    // When the interrupt output would next go up if nobody read the receiver meanwhile: when the
    // byte that fills the FIFO to its trigger level is in, or the character timeout after the
    // bytes on the wire. What a program that waits for its interrupts waits for; kNever when no
    // interrupt can come from the receiver, pendingEvent() where the answer is not so simple.
    Micros nextRise() const;

    // Inspection for tests and the machine; none of these changes anything.
    unsigned divisor() const { return m_divisor; }
    unsigned char ier() const { return m_ier; }
    unsigned char lcr() const { return m_lcr; }
    unsigned char mcr() const { return m_mcr; }
    unsigned char scr() const { return m_scr; }
    unsigned char lastFcr() const { return m_fcr; }  // the last value written to FCR
    unsigned char lsr() const;
    unsigned char iir() const { return m_iir; }
    bool fifoEnabled() const { return m_fifoEnabled; }
    unsigned triggerLevel() const { return m_triggerLevel; }
    unsigned fifoCount() const { return static_cast<unsigned>(m_fifo.size()); }
    bool irqOutput() const { return m_irqLevel; }
    // Received bytes lost to overruns since construction: each byte a full FIFO could not take,
    // and each byte overwritten in the holding register without the FIFO.
    unsigned long overruns() const { return m_overruns; }
    LineSettings settings() const;                                       // what the registers say now
    Micros characterTime() const { return settings().characterTime(); }  // rounded up

  private:
    struct Incoming {
        unsigned char byte;
        Micros due;  // when it has been clocked in completely
    };

    void update();
    void pushSettings(Micros now);
    void recomputeSpeed();
    Micros timeoutAfter(Micros at) const;                    // four character times after `at`
    void queueIncoming(unsigned char byte, Micros arrival);  // paced one character time apart
    void receiveByte(unsigned char byte, Micros at);
    void clearReceiver();
    bool dataAvailable() const;

    Line* m_line = nullptr;
    IrqOutput m_irqOutput;
    Tap m_tap;

    unsigned m_divisor = 12;
    unsigned char m_ier = 0;
    unsigned char m_lcr = 0x03;
    unsigned char m_mcr = 0;
    unsigned char m_scr = 0;
    unsigned char m_fcr = 0;
    unsigned char m_iir = kNoInterrupt;
    bool m_fifoEnabled = false;
    unsigned m_triggerLevel = 1;
    bool m_overrun = false;
    unsigned long m_overruns = 0;
    bool m_thrInterrupt = false;  // THR empty is reported until IIR is read or THR written
    unsigned char m_lastReceived = 0;

    std::deque<unsigned char> m_fifo;
    bool m_timeoutPending = false;
    Micros m_timeoutDeadline = kNever;

    std::deque<Incoming> m_incoming;  // taken from the line, not yet clocked in
    Micros m_played = 0;              // the time of the last event played: nothing is due before it
    WirePacer m_pacer;                // before the first byte the wire sets no pace
    unsigned long m_baud = 9600;

    LineSettings m_pushed;
    bool m_irqLevel = false;
};

}  // namespace pc

#endif
