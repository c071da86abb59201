// DOSSERIALINTERFACE: the PC UART driver behind the serial link contract (serialinterface.h).
//
// Programs an 8250/16450/16550 UART through its I/O ports: 8 data bits, no parity, 1 stop bit,
// FIFO on with a receive trigger of 14 bytes, DTR, RTS and OUT2 on, and an interrupt on received
// data only. Received bytes go from the interrupt handler into a 51200-byte buffer of its own
// (bytes that arrive while it holds 51200 are dropped); transmission is polled on THRE with a
// 10 ms pause per byte. Close gives the UART (all but its FIFO setting), the interrupt
// controllers' masks and the interrupt vector back as Open found them.
//
// The base address comes from the BIOS data area (segment 0x40, words 0, 2, 4, 6 for COM1..COM4),
// the IRQ from SetIrq: IRQ 0..7 use vectors 0x08..0x0F on the master controller, IRQ 8..15 vectors
// 0x70..0x77 on the slave, whose interrupts are ended at both controllers.
//
// A port without a usable base address (a name other than COM1..COM4, or a BIOS word of 0) or an
// IRQ above 15 cannot be opened: Open returns FALSE and touches no port, vector or mask. On a port
// that is not open, Send, Receive and ReceivePackage return FALSE and Close does nothing.
#ifndef DOSSERIALINTERFACE_H
#define DOSSERIALINTERFACE_H

#include <atomic>
#include <memory>

#include "platform/pc/pc.h"
#include "serial/serialinterface.h"
#include "time/types.h"

// Final: objects are owned and deleted under this type (the base destructor is not virtual).
class CDosSerialInterface final : public CSerialInterface {
  public:
    enum { kBufferSize = 51200 };

    // Allocates the receive buffer; the IRQ comes from SetIrq, everything else from Open.
    explicit CDosSerialInterface(char* szCom);
    // Frees the receive buffer; does not close the port.
    ~CDosSerialInterface();

    BOOL Open(int nBaudRate) override;
    void Close() override;
    BOOL Send(unsigned char* lpbyBuffer, int nBufferLength, int nTimeout) override;
    BOOL Receive(unsigned char* lpbyBuffer, int nBufferLength, int nTimeout) override;
    BOOL ResetBuffer() override;
    // The line's and the host's buffers emptied (pc::purgeLine), the UART's receive FIFO reset,
    // then the receive buffer.
    BOOL PurgeLine() override;
    BOOL ReceivePackage(unsigned char* lpbyBuffer) override;

    // The BIOS data area word of COM1..COM4 as named by the port name; 0 for any other name.
    unsigned int GetPortAddress();
    unsigned int GetPortIrq();
    // One byte out of the receive buffer; FALSE when it is empty.
    BOOL GetByte(unsigned char& data);
    // Sets (c not 0) or clears MCR OUT2, keeping the other MCR bits.
    void OUT2(unsigned int c);
    // The body of the interrupt handler: empties the UART into the buffer, then ends the interrupt.
    void IntSrv();
    // 0xFFFF: the port's default (IRQ 3 for COM2 and COM4, IRQ 4 otherwise); any other value as is.
    void SetIrq(unsigned int wIrq);
    // Copies of a package that the printer sent again while the package was still being taken,
    // and that went with the buffer when ReceivePackage or the ResetBuffer right after it emptied
    // it; and sends of a package that ReceivePackage forgot before one of them was taken (bytes
    // that begin no package before it, a length field that is too large, a pause inside it),
    // counted when a package is taken whose sequence number began a package among the bytes
    // forgotten since the last one was taken, once for each time they were forgotten. They never reach the
    // protocol, which counts only the copies it sees.
    DWORD CopiesDropped() const { return m_dwCopiesDropped; }

  private:
    WORD m_wAddress = 0;
    WORD m_wInt = 0;
    unsigned char m_cMask = 0xFF;
    WORD m_wIrq = 4;
    std::unique_ptr<unsigned char[]> m_Buffer;
    // Shared with the interrupt handler, which may run between any two steps of the main code:
    // each is read and stored indivisibly.
    std::atomic<DWORD> m_dwInsert{0};
    std::atomic<DWORD> m_dwRemove{0};
    std::atomic<BOOL> m_bBufferEmpty{TRUE};
    unsigned char m_byIER = 0;
    unsigned char m_byLCR = 0;
    unsigned char m_byMCR = 0;
    unsigned char m_byDLL = 0;
    unsigned char m_byDLM = 0;
    unsigned char m_byPORT_21 = 0;
    unsigned char m_byPORT_A1 = 0;
    // Between an Open that succeeded and its Close.
    BOOL m_bOpen = FALSE;
    // The header of the package ReceivePackage has just taken (start, sequence, length), kept
    // until the next ResetBuffer or ReceivePackage: bytes that open with it are a copy.
    unsigned char m_aryPackageHead[4] = {0, 0, 0, 0};
    BOOL m_bPackageTaken = FALSE;
    DWORD m_dwCopiesDropped = 0;
    // Counts the copies of the package taken that lie in the buffer from dwFrom up to the store count.
    void CountCopies(DWORD dwFrom);
    // For each sequence number, the times the buffer was forgotten with a package of that number
    // begun in it since the last package was taken (or the port was opened): a send each, as the
    // printer sends a package again only once it has waited for an answer.
    DWORD m_aryForgotten[256] = {};
    // Notes the sequence numbers that begin a package among the first dwCount bytes of the
    // buffer, which are about to be forgotten.
    void NoteForgotten(DWORD dwCount);
};

// The object that was opened last: the interrupt entry calls its IntSrv.
extern CDosSerialInterface* g_lpDosSerialInterface;
// The handler that Open found on the vector; Close puts it back.
extern pc::InterruptHandler OldIntSrv;
// The hardware interrupt entry that Open installs.
void SerialIntSrv();

#endif
