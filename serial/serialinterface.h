// SERIALINTERFACE: the serial link to the fiscal printer as the download protocol sees it.
//
// Calling order: Open, then any sequence of Send, Receive, ReceivePackage and ResetBuffer, then
// Close, on every path. Time limits are milliseconds on pc::clock(); results are truth values.
#ifndef SERIALINTERFACE_H
#define SERIALINTERFACE_H

#include "time/types.h"

class CSerialInterface {
  public:
    // Copies the port name ("COM1"); the caller guarantees it fits (at most 9 characters).
    explicit CSerialInterface(char* szCom);
    // Not virtual: objects live and die under their concrete type. Does not close the port.
    ~CSerialInterface() {}

    // nBaudRate 9600: 9600 baud; 115: 115200 baud. Takes the port and empties the receive buffer.
    virtual BOOL Open(int nBaudRate) = 0;
    // Gives the port back as Open found it.
    virtual void Close() = 0;
    // TRUE when all bytes went to the line within nTimeout ms of the call.
    virtual BOOL Send(unsigned char* lpbyBuffer, int nBufferLength, int nTimeout) = 0;
    // TRUE when the next nBufferLength bytes arrived within nTimeout ms of the call.
    virtual BOOL Receive(unsigned char* lpbyBuffer, int nBufferLength, int nTimeout) = 0;
    // Discards everything received and not yet taken. Always TRUE.
    virtual BOOL ResetBuffer() = 0;
    // Discards everything waiting to be received, down to the line: the receive buffer and what
    // the host or a serial server holds. Called on an open port. Always TRUE.
    virtual BOOL PurgeLine() { return ResetBuffer(); }
    // One whole data package (0x02, sequence, 16-bit length <= 4096, data, CRC: length + 6 bytes)
    // from the start of the receive buffer into lpbyBuffer (room for 4102 bytes).
    virtual BOOL ReceivePackage(unsigned char* lpbyBuffer) = 0;

  protected:
    char m_szCom[10];
};

#endif
