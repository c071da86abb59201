// The emulated PC: the port decoder, interrupt delivery, the clocks, and the pc:: functions that
// reach the installed machine.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/common/end_requests.h"
#include "platform/host/common/messages.h"
#include "platform/host/common/port_checks.h"
#include "platform/host/process.h"
#include "platform/pc/machine_impl.h"
#include "time/rtcclasses.h"
#include "time/today.h"

namespace pc {

constexpr unsigned Machine::Impl::kBase[4];

namespace {

Machine* g_installed = nullptr;

Machine::Impl& current() {
    if (!g_installed) {
        std::fprintf(stderr, "pc: no machine installed\n");
        std::abort();
    }
    return g_installed->impl();
}

bool validCom(int com) {
    return com >= 1 && com <= 4;
}

}  // namespace

// --- Machine::Impl -------------------------------------------------------------------------------

Machine::Impl::Impl(ClockKind kind) : clockKind(kind), realStart(host::monotonicMicros()) {
    // As the BIOS leaves the controllers: timer, keyboard, cascade and floppy enabled, the rest masked.
    master.write(1, 0xB8);
    slave.write(1, 0xFF);
    for (int i = 0; i < 4; ++i)
        uarts[i].setIrqOutput([this, i](bool) { updateIrq(irqs[i]); });
}

Machine::Impl::~Impl() {
    for (auto& uart : uarts)
        uart.connect(nullptr, 0);
    // The devices are given back first: however long the trace takes to finish, they are not
    // left waiting for it.
    for (auto& port : ports)
        port.line.reset();
    if (trace)
        trace->close();
}

Micros Machine::Impl::now() const {
    return playing ? clockNow() - playShift : clockNow();
}

Micros Machine::Impl::clockNow() const {
    return clockKind == ClockKind::Virtual ? virtualNow : programNow;
}

Micros Machine::Impl::hostNow() const {
    return host::monotonicMicros() - realStart;
}

void Machine::Impl::updateIrq(int irq) {
    bool level = false;
    for (int i = 0; i < 4; ++i)
        if (irqs[i] == irq && uarts[i].irqOutput())
            level = true;
    if (irq < 8) {
        master.setLevel(irq, level);
    } else {
        slave.setLevel(irq - 8, level);
        syncCascade();
    }
}

void Machine::Impl::syncCascade() {
    master.setLevel(2, slave.pending() >= 0);
}

bool Machine::Impl::deliverInterrupts() {
    bool delivered = false;
    while (interruptFlag) {
        syncCascade();
        const int input = master.pending();
        if (input < 0)
            return delivered;
        int vector;
        if (input == 2) {
            const int slaveInput = slave.pending();
            if (slaveInput < 0)
                return delivered;  // the slave's request went away before the acknowledge
            master.acknowledge(2);
            vector = slave.acknowledge(slaveInput);
            syncCascade();
        } else {
            vector = master.acknowledge(input);
        }
        const InterruptHandler handler = vectors[vector];
        interruptFlag = false;
        if (handler) {
            handler();
        } else {
            // Nobody took the vector: end the interrupt as the BIOS's dummy handler does, so the
            // controller is not left blocked.
            if (vector >= slave.vectorBase())
                slave.write(0, 0x20);
            master.write(0, 0x20);
        }
        interruptFlag = true;  // IRET
        delivered = true;
    }
    return delivered;
}

bool Machine::Impl::service() {
    // A signal or a lost line ends the run here, on the program's own stack (end_requests.h).
    serveEndRequest();
    Micros lines = virtualNow;
    if (clockKind == ClockKind::Real) {
        lines = hostNow();
        // A handler's looks take no time of the program's: catching up inside one would feed it
        // bytes faster than it can empty the FIFO.
        if (!servicing)
            programNow = std::min(lines, programNow + kLookStep);
    }
    const Micros t = clockNow();
    bool progress = false;
    for (int i = 0; i < 4; ++i)
        if (uarts[i].take(lines)) {
            progress = true;
            lastTaken = lines;
            lastTakenPort = i;
        }
    if (servicing)
        return playUntil(now()) || progress;
    servicing = true;
    if (playUntil(t))
        progress = true;
    servicing = false;
    return progress;
}

bool Machine::Impl::playUntil(Micros until) {
    bool progress = false;
    for (;;) {
        int which = -1;
        Micros at = kNever;
        for (int i = 0; i < 4; ++i) {
            const Micros e = uarts[i].pendingEvent();
            if (e <= until && e < at) {
                at = e;
                which = i;
            }
        }
        if (which < 0)
            break;
        // The machine's time is the event's now, and runs on from it while a handler works.
        const bool wasPlaying = playing;
        const Micros wasShift = playShift;
        playing = true;
        playShift = clockNow() - at;
        uarts[which].play(at);
        progress = true;
        if (interruptFlag)
            deliverInterrupts();
        playing = wasPlaying;
        playShift = wasShift;
    }
    if (interruptFlag && deliverInterrupts())
        progress = true;
    return progress;
}

Micros Machine::Impl::nextEvent() const {
    const Micros t = now();
    Micros next = kNever;
    for (int i = 0; i < 4; ++i) {
        next = std::min(next, uarts[i].nextEvent(t));
        if (ports[i].line)
            next = std::min(next, ports[i].line->nextEvent(t));
    }
    return next;
}

Micros Machine::Impl::nextWake() const {
    const Micros t = now();
    Micros next = kNever;
    for (int i = 0; i < 4; ++i) {
        next = std::min(next, uarts[i].nextRise());
        if (ports[i].line)
            next = std::min(next, ports[i].line->nextEvent(t));
    }
    return next;
}

void Machine::Impl::sleepReal(Micros span) {
    int waitables[4];
    int count = 0;
    for (auto& port : ports)
        if (port.line && port.line->descriptor() >= 0)
            waitables[count++] = port.line->descriptor();
    host::sleepFor(span, waitables, count);
}

Micros Machine::Impl::awaitedSleep(Micros host) const {
    if (awaited == 0 || lastTakenPort < 0 || lastTaken == kNever || host >= lastTaken + kStreamQuiet)
        return 0;
    // They come behind the last bytes taken. Bytes still in the UART count as awaited too: a few
    // characters, inside the margin. Never later than the first hint of this wait said they were
    // due: bytes that fall behind that (a peer held up) are looked for often, not slept for.
    const Micros end =
        std::min(awaitedEnd, lastTaken + uarts[lastTakenPort].settings().charactersTime(awaited));
    Micros longest = kAwaitLook;
    for (const Port& port : ports)
        if (port.line)
            longest = std::min(longest, port.line->streamingReadLimit());
    return end > host + kAwaitMargin ? std::min(longest, end - kAwaitMargin - host) : 0;
}

void Machine::Impl::waitReal(Micros until, bool onTime) {
    const Micros t = now();
    if (until <= t)
        return;
    // Behind the host's clock (the process was held up): the next looks catch up, no sleep. The
    // program's time may trail the host's by less than a step, past the end of the wait too.
    const Micros host = hostNow();
    if (host > programNow + kLookStep || until <= host)
        return;
    const Micros wake = nextWake();
    if (wake <= host)
        return;
    if (lastTaken != kNever && host < lastTaken + kStreamQuiet) {
        // Bytes are streaming in: sleep a little, or until the bytes awaited are nearly all
        // there, and read what came, rather than wake for each piece the host hands over.
        sleepReal(std::min(until, host + std::max(kStreamWake, awaitedSleep(host))) - host);
        const Micros woke = hostNow();
        programNow = std::max(programNow, std::min(woke, until));
        for (auto& port : ports)
            if (port.line && port.line->descriptor() >= 0)
                port.line->descriptorReady(woke);
        return;
    }
    // Only a wait that runs to the program's own deadline needs to end on it.
    onTime = onTime && until <= wake;
    until = std::min(until, wake);
    int waitables[4];
    bool ready[4];
    Line* waited[4];
    int count = 0;
    for (auto& port : ports) {
        if (!port.line)
            continue;
        const int waitable = port.line->descriptor();
        if (waitable >= 0) {
            waitables[count] = waitable;
            waited[count++] = port.line.get();
        }
    }
    const int readyCount = host::waitReady(waitables, count, until - host, ready, onTime);
    // The program was idle for the wait, up to its end: a wake-up the host delivered late is
    // caught up by the looks that follow, in steps.
    const Micros woke = hostNow();
    programNow = std::max(programNow, std::min(woke, until));
    if (readyCount <= 0)
        return;
    for (int i = 0; i < count; ++i)
        if (ready[i])
            waited[i]->descriptorReady(woke);
}

void Machine::Impl::runUntil(Micros until) {
    if (clockKind == ClockKind::Virtual) {
        service();
        while (virtualNow < until) {
            Micros next = std::min(until, nextEvent());
            virtualNow = std::max(next, virtualNow + 1);
            service();
        }
        return;
    }
    for (;;) {
        service();
        if (now() >= until)
            return;
        waitReal(until, true);
    }
}

long Machine::Impl::clockMs() {
    if (clockKind == ClockKind::Virtual) {
        // Never past the next event: a byte arriving or a peer's timer happens at its own time.
        const Micros step = idleReadings >= 10 ? kClockStep : std::min(kClockStep, kBusyStep << idleReadings);
        ++idleReadings;
        const Micros next = std::min(virtualNow + step, nextEvent());
        virtualNow = std::max(next, virtualNow + 1);
        service();
    } else if (service()) {
        idleReadings = 0;
    } else if (++idleReadings >= kIdleReadings) {
        const unsigned doublings = std::min(idleReadings - kIdleReadings, 5u);
        const Micros span = std::max(std::min(kIdleWaitMax, kIdleWait << doublings), awaitedSleep(hostNow()));
        waitReal(now() + span);
        if (service())
            idleReadings = 0;
    }
    return long(now() / 1000);
}

void Machine::Impl::enableInterrupts() {
    idleReadings = 0;
    interruptFlag = true;
    touch();
}

bool Machine::Impl::touch() {
    if (clockKind == ClockKind::Virtual)
        return service();
    if (servicing)
        return playUntil(now());
    servicing = true;
    const bool progress = playUntil(programNow);
    servicing = false;
    return progress;
}

unsigned char Machine::Impl::in(unsigned port) {
    idleReadings = 0;
    port &= 0xFFFF;
    unsigned char value = 0xFF;  // nothing answers: the bus floats high
    if (port == 0x20 || port == 0x21) {
        value = master.read(port & 1);
    } else if (port == 0xA0 || port == 0xA1) {
        value = slave.read(port & 1);
    } else {
        for (int i = 0; i < 4; ++i)
            if (ports[i].line && port >= kBase[i] && port < kBase[i] + 8)
                value = uarts[i].read(port - kBase[i], now());
    }
    if (busObserver)
        busObserver(false, port, value);
    touch();
    return value;
}

void Machine::Impl::out(unsigned port, unsigned char value) {
    idleReadings = 0;
    port &= 0xFFFF;
    if (port == 0x20 || port == 0x21) {
        master.write(port & 1, value);
    } else if (port == 0xA0 || port == 0xA1) {
        slave.write(port & 1, value);
        syncCascade();
    } else {
        for (int i = 0; i < 4; ++i)
            if (ports[i].line && port >= kBase[i] && port < kBase[i] + 8)
                uarts[i].write(port - kBase[i], value, now());
    }
    if (busObserver)
        busObserver(true, port, value);
    touch();
}

void Machine::Impl::attach(int index, std::unique_ptr<Line> line) {
    uarts[index].connect(nullptr, now());
    ports[index].line = std::move(line);
    ports[index].wiringPending = false;
    if (ports[index].line)
        uarts[index].connect(ports[index].line.get(), now());
}

void Machine::Impl::openPendingWiring(int index) {
    Port& port = ports[index];
    if (!port.wiringPending)
        return;
    port.wiringPending = false;
    // A wiring text that cannot be right is told as the variable that holds it; a wiring that
    // cannot be opened as the port and what it leads to.
    const std::string valueError = wiringValueError(port.wiring);
    std::string error;
    std::unique_ptr<Line> line = valueError.empty() ? openWiring(port.wiring, error) : nullptr;
    if (!line) {
        if (!valueError.empty())
            message("tavrin: TAVRIN_COM%d=%s: %s", index + 1, port.wiring.c_str(), valueError.c_str());
        else
            message("tavrin: COM%d (%s): %s", index + 1, port.wiring.c_str(), error.c_str());
        noteOpenFailureTold();
        return;
    }
    attachOpened(index, std::move(line));
}

void Machine::Impl::attachOpened(int index, std::unique_ptr<Line> line) {
    // A check that goes on beside the run says what it found in the words of an open failure.
    if (PortCheck* check = dynamic_cast<PortCheck*>(line.get()))
        check->setPortLabel("COM" + std::to_string(index + 1) + " (" + ports[index].wiring + ")");
    attach(index, std::move(line));
}

unsigned Machine::Impl::peekw(unsigned segment, unsigned offset) {
    const unsigned long linear = (unsigned long)(segment & 0xFFFF) * 16 + (offset & 0xFFFF);
    if (linear < 0x400 || linear > 0x406 || (linear & 1))
        return 0;
    const int index = int(linear - 0x400) / 2;
    openPendingWiring(index);
    return ports[index].line ? kBase[index] : 0;
}

DateTime Machine::Impl::localDateTime() const {
    std::tm tm{};
    if (clockKind == ClockKind::Real) {
        host::localTime(std::time(nullptr), tm);
    } else {
        // The start date read as if it were UTC, so the arithmetic knows no daylight saving.
        std::tm start{};
        start.tm_year = startDate.year - 1900;
        start.tm_mon = startDate.month - 1;
        start.tm_mday = startDate.day;
        start.tm_hour = startDate.hour;
        start.tm_min = startDate.minute;
        start.tm_sec = startDate.second;
        host::utcTime(host::fromUtc(start) + std::time_t(virtualNow / 1000000), tm);
    }
    return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                    tm.tm_min,         tm.tm_sec,     tm.tm_wday};
}

// --- Machine -------------------------------------------------------------------------------------

Machine::Machine(ClockKind clock) : m_impl(new Impl(clock)) {}

Machine::~Machine() {
    if (g_installed == this)
        g_installed = nullptr;
}

void Machine::attach(int com, std::unique_ptr<Line> line) {
    if (validCom(com))
        m_impl->attach(com - 1, std::move(line));
}

void Machine::wire(int com, const std::string& wiring) {
    if (!validCom(com))
        return;
    m_impl->attach(com - 1, nullptr);
    Impl::Port& port = m_impl->ports[com - 1];
    port.wiring = wiring;
    port.wiringPending = !(wiring.empty() || wiring == "none");
}

bool Machine::wireNow(int com, const std::string& wiring, std::string& error) {
    if (!validCom(com)) {
        error = "no such port";
        return false;
    }
    wire(com, wiring);
    m_impl->ports[com - 1].wiringPending = false;
    error = wiringValueError(wiring);
    std::unique_ptr<Line> line = error.empty() ? openWiring(wiring, error) : nullptr;
    if (!line)
        return false;
    m_impl->attachOpened(com - 1, std::move(line));
    return true;
}

std::string Machine::wiring(int com) const {
    return validCom(com) ? m_impl->ports[com - 1].wiring : "";
}

void Machine::setPortIrq(int com, int irq) {
    if (!validCom(com) || irq < 0 || irq > 15)
        return;
    if (irq == 2)
        irq = 9;
    const int old = m_impl->irqs[com - 1];
    m_impl->irqs[com - 1] = irq;
    m_impl->updateIrq(old);
    m_impl->updateIrq(irq);
}

ClockKind Machine::clockKind() const {
    return m_impl->clockKind;
}

Line* Machine::line(int com) {
    return validCom(com) ? m_impl->ports[com - 1].line.get() : nullptr;
}

bool Machine::traceTo(const std::string& path, std::string* error) {
    std::string reason;
    std::unique_ptr<WireTrace> trace = WireTrace::create(path, reason);
    if (!trace) {
        if (error)
            *error = reason;
        return false;
    }
    m_impl->trace = std::move(trace);
    WireTrace* to = m_impl->trace.get();
    for (int i = 0; i < 4; ++i)
        m_impl->uarts[i].setTap([to, i](bool transmitted, unsigned char byte, Micros time) {
            to->record(i + 1, transmitted, byte, time);
        });
    return true;
}

Micros Machine::now() const {
    return m_impl->now();
}

void Machine::advance(Micros span) {
    if (m_impl->clockKind == ClockKind::Virtual)
        m_impl->runUntil(m_impl->virtualNow + span);
}

void Machine::jump(Micros span) {
    if (m_impl->clockKind == ClockKind::Virtual)
        m_impl->virtualNow += span;
}

void Machine::setFarHeap(unsigned long bytes) {
    m_impl->farHeap = bytes;
}
void Machine::setStartDate(const DateTime& date) {
    m_impl->startDate = date;
}
Uart16550& Machine::uart(int com) {
    return m_impl->uarts[(validCom(com) ? com : 1) - 1];
}
Pic8259& Machine::masterPic() {
    return m_impl->master;
}
Pic8259& Machine::slavePic() {
    return m_impl->slave;
}
bool Machine::interruptFlag() const {
    return m_impl->interruptFlag;
}
void Machine::setBusObserver(BusObserver observer) {
    m_impl->busObserver = std::move(observer);
}

namespace {

CalendarRtc machineToday() {
    const DateTime now = localDateTime();
    CalendarRtc cal;
    cal.second = static_cast<BYTE>(now.second);
    cal.minute = static_cast<BYTE>(now.minute);
    cal.hour = static_cast<BYTE>(now.hour);
    cal.day = static_cast<BYTE>(now.day);
    cal.day_of_week = static_cast<BYTE>(now.dayOfWeek);
    cal.month = static_cast<BYTE>(now.month);
    cal.year = static_cast<WORD>(now.year);
    return cal;
}

}  // namespace

void install(Machine* machine) {
    g_installed = machine;
    // The libraries that stamp a date read the installed machine's (today.h).
    SetTodaySource(machineToday);
}
Machine* installed() {
    return g_installed;
}

// --- the pc:: seam -------------------------------------------------------------------------------

unsigned char inportb(unsigned port) {
    return current().in(port);
}
void outportb(unsigned port, unsigned char value) {
    current().out(port, value);
}
void disable() {
    Machine::Impl& m = current();
    // What fell due while the flag was still set is taken before the flag goes down.
    m.touch();
    m.interruptFlag = false;
    m.idleReadings = 0;
}
void enable() {
    current().enableInterrupts();
}
InterruptHandler getvect(int vector) {
    return current().vectors[vector & 0xFF];
}
void setvect(int vector, InterruptHandler handler) {
    current().vectors[vector & 0xFF] = handler;
}
unsigned peekw(unsigned segment, unsigned offset) {
    return current().peekw(segment, offset);
}
long clock() {
    return current().clockMs();
}

void delay(unsigned milliseconds) {
    Machine::Impl& m = current();
    m.runUntil(m.now() + Micros(milliseconds) * 1000);
}

void sleep(unsigned seconds) {
    Machine::Impl& m = current();
    m.runUntil(m.now() + Micros(seconds) * 1000000);
}

void awaitBytes(unsigned long bytes) {
    Machine::Impl& m = current();
    if (bytes == 0)
        m.awaitedEnd = kNever;
    else if (m.awaited == 0 && m.lastTakenPort >= 0 && m.lastTaken != kNever)
        m.awaitedEnd = m.lastTaken + m.uarts[m.lastTakenPort].settings().charactersTime(bytes);
    m.awaited = bytes;
}

DateTime localDateTime() {
    return current().localDateTime();
}

unsigned long farcoreleft() {
    Machine::Impl& m = current();
    return m.farHeap ? *m.farHeap : host::freeMemory();
}

void purgeLine(unsigned portAddress) {
    Machine::Impl& m = current();
    for (int i = 0; i < 4; ++i)
        if (m.ports[i].line && portAddress == Machine::Impl::kBase[i]) {
            m.ports[i].line->purge(m.now());
            m.uarts[i].dropIncoming();
        }
}

std::string lineFailureNote(int com, bool closingLoss) {
    Line* line = g_installed && com >= 1 && com <= 4 ? g_installed->line(com) : nullptr;
    return line ? line->failureNote(closingLoss) : "";
}

unsigned long receiveOverruns() {
    if (!g_installed)
        return 0;
    unsigned long lost = 0;
    for (const Uart16550& uart : g_installed->impl().uarts)
        lost += uart.overruns();
    return lost;
}

}  // namespace pc
