#include "serial/dsi.h"

#include <cstring>

CDosSerialInterface* g_lpDosSerialInterface = nullptr;
pc::InterruptHandler OldIntSrv = nullptr;

namespace {

// Offsets of the UART registers from the base address.
enum : unsigned { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, FCR = 2, LCR = 3, MCR = 4, LSR = 5 };
enum : unsigned char { LCR_DLAB = 0x80, LSR_DR = 0x01, LSR_THRE = 0x20, MCR_OUT2 = 0x08 };

// The interrupt controllers.
enum : unsigned { PIC1_COMMAND = 0x20, PIC1_MASK = 0x21, PIC2_COMMAND = 0xA0, PIC2_MASK = 0xA1 };
enum : unsigned char { EOI = 0x20 };

// A data package: 0x02, sequence, 16-bit length, data, CRC.
enum : unsigned { PACKAGE_START = 0x02, PACKAGE_OVERHEAD = 6, PACKAGE_MAX_DATA = 4096 };
// Quiet time that ends the draining of a malformed package, and the longest gap inside a package.
enum : long { DRAIN_PAUSE_MS = 5, PACKAGE_GAP_MS = 100 };
enum : unsigned { SEND_PAUSE_MS = 10 };

bool onSlave(unsigned wInt) {
    return wInt >= 0x70;
}

}  // namespace

void SerialIntSrv() {
    if (g_lpDosSerialInterface)
        g_lpDosSerialInterface->IntSrv();
}

CDosSerialInterface::CDosSerialInterface(char* szCom)
    : CSerialInterface(szCom), m_Buffer(new unsigned char[kBufferSize]) {
    // The IRQ is the front end's to set; until it does, the port's default stands.
    SetIrq(0xFFFF);
}

CDosSerialInterface::~CDosSerialInterface() = default;

void CDosSerialInterface::SetIrq(unsigned int wIrq) {
    if (wIrq != 0xFFFF) {
        m_wIrq = static_cast<WORD>(wIrq);
        return;
    }
    m_wIrq = 4;
    if (std::strncmp(m_szCom, "COM", 3) == 0 && (m_szCom[3] == '2' || m_szCom[3] == '4'))
        m_wIrq = 3;
}

unsigned int CDosSerialInterface::GetPortIrq() {
    return m_wIrq;
}

unsigned int CDosSerialInterface::GetPortAddress() {
    static const char* const names[4] = {"COM1", "COM2", "COM3", "COM4"};
    for (unsigned i = 0; i < 4; ++i)
        if (std::strncmp(m_szCom, names[i], 4) == 0)
            return pc::peekw(0x40, i * 2);
    return 0;
}

BOOL CDosSerialInterface::Open(int nBaudRate) {
    // Opening an open port would save the driver's own settings as the ones to give back.
    if (m_bOpen)
        Close();

    g_lpDosSerialInterface = this;
    ResetBuffer();
    std::memset(m_aryForgotten, 0, sizeof m_aryForgotten);
    m_wAddress = static_cast<WORD>(GetPortAddress());
    if (m_wAddress == 0 || m_wIrq > 15)
        return FALSE;

    m_byLCR = pc::inportb(m_wAddress + LCR);
    m_byMCR = pc::inportb(m_wAddress + MCR);
    pc::outportb(m_wAddress + LCR, m_byLCR | LCR_DLAB);
    m_byDLL = pc::inportb(m_wAddress + DLL);
    m_byDLM = pc::inportb(m_wAddress + DLM);
    pc::outportb(m_wAddress + LCR, m_byLCR & 0x7F);
    m_byIER = pc::inportb(m_wAddress + IER);

    m_byPORT_21 = pc::inportb(PIC1_MASK);
    m_byPORT_A1 = pc::inportb(PIC2_MASK);

    m_wInt = static_cast<WORD>(m_wIrq < 8 ? m_wIrq + 0x08 : m_wIrq + 0x68);

    pc::outportb(m_wAddress + IER, 0);

    OldIntSrv = pc::getvect(m_wInt);
    pc::setvect(m_wInt, SerialIntSrv);

    pc::outportb(m_wAddress + LCR, LCR_DLAB);
    if (nBaudRate == 115)
        pc::outportb(m_wAddress + DLL, 1);
    else if (nBaudRate == 9600)
        pc::outportb(m_wAddress + DLL, 12);
    pc::outportb(m_wAddress + DLM, 0);
    pc::outportb(m_wAddress + LCR, 0x03);

    pc::outportb(m_wAddress + FCR, 0xC7);
    pc::outportb(m_wAddress + MCR, 0x0B);

    m_cMask = static_cast<unsigned char>(~(1u << (m_wIrq % 8)));
    const unsigned maskPort = onSlave(m_wInt) ? PIC2_MASK : PIC1_MASK;
    pc::outportb(maskPort, pc::inportb(maskPort) & m_cMask);

    pc::outportb(m_wAddress + IER, 0x01);
    m_bOpen = TRUE;
    return TRUE;
}

void CDosSerialInterface::Close() {
    if (!m_bOpen)
        return;
    m_bOpen = FALSE;
    m_bPackageTaken = FALSE;

    pc::outportb(m_wAddress + IER, 0);

    const bool slave = onSlave(m_wInt);
    const unsigned maskPort = slave ? PIC2_MASK : PIC1_MASK;
    const unsigned char notMask = static_cast<unsigned char>(~m_cMask);
    pc::outportb(maskPort, pc::inportb(maskPort) | notMask);

    pc::setvect(m_wInt, OldIntSrv);

    const unsigned char savedMask = slave ? m_byPORT_A1 : m_byPORT_21;
    if (!(savedMask & notMask))
        pc::outportb(maskPort, pc::inportb(maskPort) & m_cMask);

    pc::outportb(m_wAddress + LCR, m_byLCR);
    pc::outportb(m_wAddress + MCR, m_byMCR);
    pc::outportb(m_wAddress + LCR, m_byLCR | LCR_DLAB);
    pc::outportb(m_wAddress + DLL, m_byDLL);
    pc::outportb(m_wAddress + DLM, m_byDLM);
    pc::outportb(m_wAddress + LCR, m_byLCR & 0x7F);
    pc::outportb(m_wAddress + IER, m_byIER);
}

BOOL CDosSerialInterface::Send(unsigned char* lpbyBuffer, int nBufferLength, int nTimeout) {
    if (!m_bOpen)
        return FALSE;
    const long start = pc::clock();
    pc::delay(SEND_PAUSE_MS);
    for (int i = 0; i < nBufferLength; ++i) {
        while (!(pc::inportb(m_wAddress + LSR) & LSR_THRE))
            if (pc::clock() - start > nTimeout)
                return FALSE;
        pc::outportb(m_wAddress + THR, lpbyBuffer[i]);
        if (pc::clock() - start > nTimeout)
            return FALSE;
        pc::delay(SEND_PAUSE_MS);
    }
    return TRUE;
}

BOOL CDosSerialInterface::GetByte(unsigned char& data) {
    if (m_bBufferEmpty)
        return FALSE;
    pc::disable();
    data = m_Buffer[m_dwRemove];
    DWORD remove = m_dwRemove + 1;
    // Empty when the last stored byte has been taken. This is decided before the position wraps:
    // after all 51200 bytes of a full buffer, a wrapped position would never meet the store count
    // and the bytes at the start would be handed out again.
    if (remove == m_dwInsert)
        m_bBufferEmpty = TRUE;
    if (remove >= kBufferSize)
        remove = 0;
    m_dwRemove = remove;
    pc::enable();
    return TRUE;
}

BOOL CDosSerialInterface::Receive(unsigned char* lpbyBuffer, int nBufferLength, int nTimeout) {
    if (!m_bOpen)
        return FALSE;
    const long start = pc::clock();
    int i = 0;
    while (i < nBufferLength) {
        if (GetByte(lpbyBuffer[i]))
            ++i;
        if (pc::clock() - start > nTimeout)
            return FALSE;
    }
    return TRUE;
}

void CDosSerialInterface::CountCopies(DWORD dwFrom) {
    const DWORD insert = m_dwInsert;
    const DWORD step = m_aryPackageHead[2] + 256u * m_aryPackageHead[3] + PACKAGE_OVERHEAD;
    for (DWORD pos = dwFrom; pos < insert && pos < kBufferSize; pos += step) {
        // As much of the header as has come must be the package's own.
        for (DWORD k = 0; k < 4 && pos + k < insert && pos + k < kBufferSize; ++k)
            if (m_Buffer[pos + k] != m_aryPackageHead[k])
                return;
        ++m_dwCopiesDropped;
    }
}

void CDosSerialInterface::NoteForgotten(DWORD dwCount) {
    bool begun[256] = {};
    for (DWORD pos = 0; pos + 1 < dwCount && pos + 1 < kBufferSize; ++pos)
        if (m_Buffer[pos] == PACKAGE_START)
            begun[m_Buffer[pos + 1]] = true;
    for (int s = 0; s < 256; ++s)
        m_aryForgotten[s] += begun[s] ? 1 : 0;
}

BOOL CDosSerialInterface::ReceivePackage(unsigned char* lpbyBuffer) {
    if (!m_bOpen)
        return FALSE;
    m_bPackageTaken = FALSE;
    m_dwRemove = 0;
    if (m_dwInsert < 4)
        return FALSE;

    const unsigned size = m_Buffer[2] + 256u * m_Buffer[3];
    if (size > PACKAGE_MAX_DATA || m_Buffer[0] != PACKAGE_START) {
        // Not a package: let the line go quiet, then forget it all.
        DWORD lastInsert;
        do {
            lastInsert = m_dwInsert;
            pc::delay(DRAIN_PAUSE_MS);
        } while (m_dwInsert != lastInsert);
        NoteForgotten(lastInsert);
        m_dwInsert = 0;
        return FALSE;
    }

    unsigned i = 0;
    long start = pc::clock();
    const DWORD whole = size + PACKAGE_OVERHEAD;
    while (i < whole) {
        if (GetByte(lpbyBuffer[i])) {
            ++i;
            start = pc::clock();
        } else {
            // Nothing to do until the rest of the package is in: the machine may sleep for it.
            const DWORD stored = m_dwInsert;
            pc::awaitBytes(stored < whole ? whole - stored : 0);
        }
        if (pc::clock() - start > PACKAGE_GAP_MS) {
            pc::awaitBytes(0);
            NoteForgotten(m_dwInsert);
            m_dwInsert = 0;
            return FALSE;
        }
    }
    pc::awaitBytes(0);
    // A package whose start was among bytes forgotten before it: the printer sent it again.
    m_dwCopiesDropped += m_aryForgotten[lpbyBuffer[1]];
    std::memset(m_aryForgotten, 0, sizeof m_aryForgotten);
    // Whatever came behind the package is the printer sending it again, having had no answer in
    // time; it goes with the reset of the store count.
    std::memcpy(m_aryPackageHead, lpbyBuffer, sizeof m_aryPackageHead);
    m_bPackageTaken = TRUE;
    CountCopies(size + PACKAGE_OVERHEAD);
    m_dwInsert = 0;
    return TRUE;
}

BOOL CDosSerialInterface::ResetBuffer() {
    // The three stores as one step for the handler: a byte stored between them would otherwise
    // be hidden behind an empty flag set after it.
    pc::disable();
    // Right after a package, what has come since is a copy of it starting over.
    if (m_bPackageTaken)
        CountCopies(0);
    m_bPackageTaken = FALSE;
    m_dwRemove = 0;
    m_dwInsert = 0;
    m_bBufferEmpty = TRUE;
    pc::enable();
    return TRUE;
}

BOOL CDosSerialInterface::PurgeLine() {
    if (!m_bOpen)
        return ResetBuffer();
    pc::purgeLine(m_wAddress);
    pc::outportb(m_wAddress + FCR, 0xC7);
    return ResetBuffer();
}

void CDosSerialInterface::OUT2(unsigned int c) {
    const unsigned char mcr = pc::inportb(m_wAddress + MCR);
    pc::outportb(m_wAddress + MCR, c ? (mcr | MCR_OUT2) : (mcr & ~MCR_OUT2));
}

void CDosSerialInterface::IntSrv() {
    pc::disable();
    unsigned char c;
    do {
        c = pc::inportb(m_wAddress + LSR);
        if (c & LSR_DR) {
            const DWORD insert = m_dwInsert;
            if (insert < kBufferSize) {
                m_Buffer[insert] = pc::inportb(m_wAddress + RBR);
                m_dwInsert = insert + 1;
                m_bBufferEmpty = FALSE;
            } else {
                // The buffer is full: the byte is dropped, and a buffer already emptied by
                // GetByte stays empty instead of offering old bytes again.
                (void)pc::inportb(m_wAddress + RBR);
            }
        }
    } while (c & LSR_DR);
    OUT2(1);
    pc::outportb(PIC1_COMMAND, EOI);
    if (onSlave(m_wInt))
        pc::outportb(PIC2_COMMAND, EOI);
    pc::enable();
}
