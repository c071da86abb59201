// The host serial device line (host_lines.h) on Windows: a COM port opened for overlapped I/O.
//
// COMn names \\.\COMn (COM10 and above only work that way); any other name is used as given. The
// port is opened exclusively, as Windows opens COM ports, and set raw: the DCB follows the UART
// (speed, format, DTR and RTS, no flow control, no character replaced or dropped) and is read
// back to confirm; the DCB and time-outs found are put back when the line is destroyed.
//
// Readiness is a read of one byte kept pending on the port with an event, which the machine's
// wait watches: with no read time-outs it completes when a byte comes, however long that takes.
// It is issued only when a look finds the line quiet. A look that finds bytes (the one-byte read
// done, or ClearCommError's count above 0) takes all the driver holds in one read that returns
// at once, and leaves the line unarmed: while bytes stream in, the machine looks again within a
// few milliseconds anyway, and each read costs the Wine server round trips. Output goes through
// a queue and one write in flight, so the program never waits for the wire.
#include <windows.h>
// After windows.h, whose types it uses.
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/host/common/messages.h"
#include "platform/host/host_lines.h"
#include "platform/host/ports.h"
#include "platform/windows/stamped_line.h"

namespace pc {

namespace winline {
namespace {

// How often the port's state is asked for while nothing comes: a USB adapter pulled out whose
// driver leaves the pending read alone is found by this within the time.
constexpr Micros kHealthCheck = 500000;
// How long a read of bytes the driver already holds may take before the port counts as lost.
constexpr DWORD kHeldReadMs = 500;
// How long a change of settings and the end of the line wait for queued output to go out.
constexpr DWORD kDrainWaitMs = 2000;
constexpr std::size_t kChunk = 4096;

// "COM12" (any case) is the port \\.\COM12; other names are used as they are.
std::string devicePath(const std::string& name) {
    if (name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm')) {
        bool digits = true;
        for (std::size_t i = 3; i < name.size(); ++i)
            digits = digits && std::isdigit((unsigned char)name[i]);
        if (digits)
            return "\\\\.\\COM" + name.substr(3);
    }
    return name;
}

// The COM ports this machine has, as "COM1, COM3", from the system's device names.
std::string presentPorts() {
    std::string ports;
    for (const std::string& port : host::serialPorts())
        ports += (ports.empty() ? "" : ", ") + port;
    return ports;
}

// One program per port: a named object for each port, made by the program that opens it and held
// for as long as its line is open, so that a second program is refused even where the system does
// not enforce the exclusive open of a COM port (Wine). The name is the device's, in upper case
// ("\\.\com12" and "COM12" are one port), in the namespace every session shares; where that
// cannot be used, in this session's. INVALID_HANDLE_VALUE, with `error`, when another program
// holds the port.
HANDLE claimPort(const std::string& device, DWORD& error) {
    std::wstring port;
    for (std::size_t i = device.find_last_of('\\') + 1; i < device.size(); ++i)
        port += wchar_t(std::toupper((unsigned char)device[i]));
    for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
        const std::wstring name = std::wstring(space) + L"tavrin-port-" + port;
        HANDLE claim = CreateMutexW(nullptr, FALSE, name.c_str());
        error = GetLastError();
        if (claim && error == ERROR_ALREADY_EXISTS) {
            CloseHandle(claim);
            error = ERROR_SHARING_VIOLATION;
            return INVALID_HANDLE_VALUE;
        }
        if (claim)
            return claim;
        // Another user's program holds it: its object is not this user's to open.
        if (error == ERROR_ACCESS_DENIED) {
            error = ERROR_SHARING_VIOLATION;
            return INVALID_HANDLE_VALUE;
        }
    }
    // No namespace takes the name: the system's exclusive open is all there is.
    return nullptr;
}

std::string openFailureText(DWORD error) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        const std::string ports = presentPorts();
        return "no such port" + (ports.empty() ? std::string("; this machine has no COM port")
                                               : "; this machine has " + ports);
    }
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
        return "in use by another program";
    return errorText(error);
}

BYTE parityCode(char parity) {
    switch (parity) {
        case 'O':
            return ODDPARITY;
        case 'E':
            return EVENPARITY;
        case 'M':
            return MARKPARITY;
        case 'S':
            return SPACEPARITY;
        default:
            return NOPARITY;
    }
}

// `base` made raw, without flow control, in the format of `settings`.
DCB rawDcb(const DCB& base, const LineSettings& settings) {
    DCB dcb = base;
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = DWORD(settings.baud);
    dcb.ByteSize = BYTE(settings.dataBits);
    dcb.Parity = parityCode(settings.parity);
    dcb.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = settings.parity != 'N';
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = settings.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = settings.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = FALSE;
    return dcb;
}

bool sameFormat(const DCB& a, const DCB& b) {
    return a.BaudRate == b.BaudRate && a.ByteSize == b.ByteSize && a.Parity == b.Parity &&
           a.StopBits == b.StopBits;
}

// The system's own read (ntdll), which ReadFile calls.
typedef NTSTATUS(NTAPI* NtReadFileFunction)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID,
                                            ULONG, PLARGE_INTEGER, PULONG);
constexpr NTSTATUS kStatusPending = NTSTATUS(0x103);

// The Windows error code of a system status, as the ReadFile it stands for would have set it.
DWORD statusToError(NTSTATUS status) {
    typedef ULONG(NTAPI * Convert)(NTSTATUS);
    static const Convert convert = Convert(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError")));
    return convert ? DWORD(convert(status)) : DWORD(ERROR_GEN_FAILURE);
}

class WindowsSerialLine : public StampedLine {
  public:
    // The line takes over the port and its claim (claimPort; null: none).
    WindowsSerialLine(HANDLE port, HANDLE claim, const std::string& name)
        : StampedLine(name, "device"), m_port(port), m_claim(claim) {
        m_readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_writeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_heldEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    ~WindowsSerialLine() override {
        if (!m_dead) {
            drain(kDrainWaitMs);
            if (!m_dead && m_found) {
                SetCommState(m_port, &m_foundDcb);
                SetCommTimeouts(m_port, &m_foundTimeouts);
            }
            closeHost();
        }
        if (m_readEvent)
            CloseHandle(m_readEvent);
        if (m_writeEvent)
            CloseHandle(m_writeEvent);
        if (m_heldEvent)
            CloseHandle(m_heldEvent);
        // The port is free for another program once it is closed.
        if (m_claim)
            CloseHandle(m_claim);
    }

    // Makes the port raw at 9600 8N1 with DTR and RTS off, as the UART is before the driver
    // programs it, and confirms it by reading the settings back.
    bool start(std::string& error) {
        if (!m_readEvent || !m_writeEvent || !m_heldEvent) {
            error = errorText(GetLastError());
            return false;
        }
        m_foundDcb.DCBlength = sizeof m_foundDcb;
        if (!GetCommState(m_port, &m_foundDcb) || !GetCommTimeouts(m_port, &m_foundTimeouts)) {
            error = "not a serial port (" + errorText(GetLastError()) + ")";
            return false;
        }
        m_found = true;
        noteSettings(m_settings);
        DCB want = rawDcb(m_foundDcb, m_settings);
        if (!SetCommState(m_port, &want)) {
            error = "cannot set the line: " + errorText(GetLastError());
            return false;
        }
        DCB got;
        got.DCBlength = sizeof got;
        if (!GetCommState(m_port, &got)) {
            error = "cannot read the line settings back: " + errorText(GetLastError());
            return false;
        }
        if (!sameFormat(got, want) || got.fOutxCtsFlow || got.fOutxDsrFlow || got.fOutX || got.fInX) {
            error = "the port did not take 9600 8N1 without flow control";
            return false;
        }
        // No time-outs: a read completes when it has all the bytes it asked for (the one-byte
        // read that stands for readiness); reads of what is held are set apart (setTimeouts).
        COMMTIMEOUTS timeouts{};
        if (!SetCommTimeouts(m_port, &timeouts)) {
            error = "cannot set the time-outs: " + errorText(GetLastError());
            return false;
        }
        m_timeouts = kWaitForByte;
        PurgeComm(m_port, PURGE_RXCLEAR | PURGE_TXCLEAR);
        pollInput(0);
        if (m_dead)
            error = "the port went away while it was being opened";
        return !m_dead;
    }

    void configure(const LineSettings& settings, Micros) override {
        noteSettings(settings);
        if (m_dead)
            return;
        if (!settings.sameFormat(m_settings)) {
            // Bytes still queued belong to the old format: they go out before the speed changes.
            drain(kDrainWaitMs);
            if (m_dead)
                return;
            FlushFileBuffers(m_port);
            DCB want = rawDcb(m_foundDcb, settings);
            if (!SetCommState(m_port, &want)) {
                const DWORD error = GetLastError();
                if (error == ERROR_ACCESS_DENIED || error == ERROR_BAD_COMMAND ||
                    error == ERROR_DEVICE_REMOVED || error == ERROR_GEN_FAILURE) {
                    lose(errorText(error));
                    return;
                }
                message("tavrin: %s: cannot set %lu baud: %s", m_name.c_str(), settings.baud,
                        errorText(error).c_str());
            } else {
                DCB got;
                got.DCBlength = sizeof got;
                if (GetCommState(m_port, &got) && got.BaudRate != want.BaudRate)
                    message("tavrin: %s: the device did not take %lu baud", m_name.c_str(), settings.baud);
            }
        }
        if (settings.dtr != m_settings.dtr)
            EscapeCommFunction(m_port, settings.dtr ? SETDTR : CLRDTR);
        if (settings.rts != m_settings.rts)
            EscapeCommFunction(m_port, settings.rts ? SETRTS : CLRRTS);
        m_settings = settings;
    }

    void transmit(unsigned char byte, Micros) override {
        if (m_dead)
            return;
        m_output.push_back(byte);
        pumpOutput();
    }

    int descriptor() const override {
        return m_dead || holding() || !m_reading ? -1 : int(std::intptr_t(m_readEvent));
    }

    // The driver's receive buffer first; a read in progress goes on.
    void purge(Micros now) override {
        if (!m_dead)
            PurgeComm(m_port, PURGE_RXCLEAR);
        StampedLine::purge(now);
    }

    // Unarmed (the last look took bytes), the line is looked at again by its next poll, so a
    // byte never waits for anything but that.
    Micros nextEvent(Micros now) override {
        const Micros next = StampedLine::nextEvent(now);
        if (m_dead || m_reading || holding())
            return next;
        return std::min(next, std::max(now, nextPoll()));
    }

  protected:
    // The pending one-byte read is the line's readiness only while the line is quiet: each read
    // costs the Wine server several round trips, and under a stream of bytes a one-byte read would
    // complete again at once for every piece the peer writes. So a look that finds bytes takes all
    // the driver holds in one read and leaves the line unarmed (the stream's next look reads again,
    // see nextEvent); a look that finds none arms the one-byte read, whose event then wakes the
    // machine for the first byte after the quiet.
    void readAvailable(Micros now, std::size_t room) override {
        bool took = false;
        if (m_reading) {
            DWORD got = 0;
            if (!GetOverlappedResult(m_port, &m_readOv, &got, FALSE)) {
                const DWORD error = GetLastError();
                if (error != ERROR_IO_INCOMPLETE) {
                    m_reading = false;
                    lose(errorText(error));
                    return;
                }
                // Nothing came since the read was armed; the port's state is still asked for
                // now and then, for a driver that leaves a pending read alone when the device goes.
                if (now >= m_nextCheck) {
                    m_nextCheck = now + kHealthCheck;
                    DWORD errors = 0;
                    COMSTAT status{};
                    if (!ClearCommError(m_port, &errors, &status))
                        lose(errorText(GetLastError()));
                }
                return;
            }
            m_reading = false;
            if (got > 0) {
                onInput(&m_firstByte, 1, now);
                took = true;
                --room;
            }
        }
        if (room > 0) {
            m_nextCheck = now + kHealthCheck;
            const std::size_t count = readHeld(m_readBuffer, std::min(sizeof m_readBuffer, room));
            if (m_dead)
                return;
            if (count > 0) {
                onInput(m_readBuffer, count, now);
                took = true;
            }
        }
        if (!took && room > 0)
            startRead();
    }

    void pumpOutput() override {
        while (!m_dead) {
            if (m_writing) {
                DWORD written = 0;
                if (!GetOverlappedResult(m_port, &m_writeOv, &written, FALSE)) {
                    const DWORD error = GetLastError();
                    if (error == ERROR_IO_INCOMPLETE)
                        return;
                    m_writing = false;
                    lose(errorText(error));
                    return;
                }
                m_writing = false;
                // What the driver did not take goes out first next time.
                if (written < m_inFlight.size())
                    m_output.insert(m_output.begin(), m_inFlight.begin() + written, m_inFlight.end());
                m_inFlight.clear();
            }
            if (m_output.empty())
                return;
            const std::size_t n = std::min(m_output.size(), kChunk);
            m_inFlight.assign(m_output.begin(), m_output.begin() + n);
            m_output.erase(m_output.begin(), m_output.begin() + n);
            std::memset(&m_writeOv, 0, sizeof m_writeOv);
            m_writeOv.hEvent = m_writeEvent;
            if (!WriteFile(m_port, m_inFlight.data(), DWORD(n), nullptr, &m_writeOv) &&
                GetLastError() != ERROR_IO_PENDING) {
                lose(errorText(GetLastError()));
                return;
            }
            m_writing = true;
        }
    }

    void closeHost() override {
        if (m_port == INVALID_HANDLE_VALUE)
            return;
        CancelIo(m_port);
        DWORD ignored;
        if (m_reading)
            GetOverlappedResult(m_port, &m_readOv, &ignored, TRUE);
        if (m_writing)
            GetOverlappedResult(m_port, &m_writeOv, &ignored, TRUE);
        m_reading = m_writing = false;
        CloseHandle(m_port);
        m_port = INVALID_HANDLE_VALUE;
        m_output.clear();
        m_inFlight.clear();
    }

  private:
    bool startRead() {
        // The one-byte read waits for its byte, however long.
        if (!setTimeouts(kWaitForByte))
            return false;
        std::memset(&m_readOv, 0, sizeof m_readOv);
        m_readOv.hEvent = m_readEvent;
        if (!ReadFile(m_port, &m_firstByte, 1, nullptr, &m_readOv) && GetLastError() != ERROR_IO_PENDING) {
            lose(errorText(GetLastError()));
            return false;
        }
        m_reading = true;
        return true;
    }

    enum Timeouts { kUnset, kWaitForByte, kTakeHeld };

    bool setTimeouts(Timeouts want) {
        if (m_timeouts == want)
            return true;
        COMMTIMEOUTS timeouts{};
        if (want == kTakeHeld)
            timeouts.ReadIntervalTimeout = MAXDWORD;
        if (!SetCommTimeouts(m_port, &timeouts)) {
            lose(errorText(GetLastError()));
            return false;
        }
        m_timeouts = want;
        return true;
    }

    // Reads what the driver holds now, up to `room` bytes; the count read.
    std::size_t readHeld(unsigned char* into, std::size_t room) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(m_port, &errors, &status)) {
            lose(errorText(GetLastError()));
            return 0;
        }
        const DWORD want = DWORD(std::min<std::size_t>(status.cbInQue, room));
        if (want == 0)
            return 0;
        // Reads of what is held return at once with it: under Wine such a read completes in the
        // call, without the server's signal and completion callback that a waiting read costs.
        if (!setTimeouts(kTakeHeld))
            return 0;
        // Straight to the system's read, with no event and no completion context: a read that
        // completes in the call needs neither, and under Wine each costs the server a round trip
        // (ReadFile always names one of them). One that a driver really queues is waited for on
        // the port's own handle.
        static const NtReadFileFunction ntReadFile = NtReadFileFunction(
            reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtReadFile")));
        if (!ntReadFile)
            return readHeldOverlapped(into, want);
        IO_STATUS_BLOCK io{};
        LARGE_INTEGER offset{};
        NTSTATUS result = ntReadFile(m_port, nullptr, nullptr, nullptr, &io, into, want, &offset, nullptr);
        if (result == kStatusPending) {
            if (WaitForSingleObject(m_port, kHeldReadMs) != WAIT_OBJECT_0 || io.Status == kStatusPending) {
                CancelIo(m_port);
                WaitForSingleObject(m_port, kHeldReadMs);
                lose("a read of buffered bytes did not complete");
                return 0;
            }
            result = io.Status;
        }
        if (result < 0) {
            lose(errorText(statusToError(result)));
            return 0;
        }
        return std::size_t(io.Information);
    }

    // The same through ReadFile, where ntdll has no NtReadFile to be found.
    std::size_t readHeldOverlapped(unsigned char* into, DWORD want) {
        OVERLAPPED held{};
        held.hEvent = m_heldEvent;
        DWORD got = 0;
        if (!ReadFile(m_port, into, want, nullptr, &held)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                lose(errorText(GetLastError()));
                return 0;
            }
            if (WaitForSingleObject(m_heldEvent, kHeldReadMs) != WAIT_OBJECT_0) {
                CancelIo(m_port);
                GetOverlappedResult(m_port, &held, &got, TRUE);
                lose("a read of buffered bytes did not complete");
                return 0;
            }
        }
        if (!GetOverlappedResult(m_port, &held, &got, TRUE)) {
            lose(errorText(GetLastError()));
            return 0;
        }
        return got;
    }

    // Waits up to `waitMs` for the queued output to be written.
    void drain(DWORD waitMs) {
        const ULONGLONG deadline = GetTickCount64() + waitMs;
        for (;;) {
            pumpOutput();
            if (m_dead || (!m_writing && m_output.empty()))
                return;
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline)
                return;
            WaitForSingleObject(m_writeEvent, DWORD(deadline - now));
        }
    }

    HANDLE m_port;
    HANDLE m_claim;
    HANDLE m_readEvent = nullptr;
    HANDLE m_writeEvent = nullptr;
    HANDLE m_heldEvent = nullptr;
    OVERLAPPED m_readOv{};
    OVERLAPPED m_writeOv{};
    bool m_reading = false;
    bool m_writing = false;
    unsigned char m_firstByte = 0;
    unsigned char m_readBuffer[kChunk];
    std::vector<unsigned char> m_inFlight;
    std::deque<unsigned char> m_output;
    DCB m_foundDcb{};
    COMMTIMEOUTS m_foundTimeouts{};
    Timeouts m_timeouts = kUnset;
    LineSettings m_settings;
    bool m_found = false;  // m_foundDcb and m_foundTimeouts hold what to put back
    Micros m_nextCheck = 0;
};

}  // namespace
}  // namespace winline

std::unique_ptr<Line> openHostSerialLine(const std::string& path, std::string& error) {
    const std::string device = winline::devicePath(path);
    DWORD claimError = 0;
    HANDLE claim = winline::claimPort(device, claimError);
    if (claim == INVALID_HANDLE_VALUE) {
        error = winline::openFailureText(claimError);
        return nullptr;
    }
    HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        error = winline::openFailureText(GetLastError());
        if (claim)
            CloseHandle(claim);
        return nullptr;
    }
    std::unique_ptr<winline::WindowsSerialLine> line(new winline::WindowsSerialLine(port, claim, path));
    if (!line->start(error))
        return nullptr;
    line->inService();
    return line;
}

}  // namespace pc
