// FISCALCMD: one command frame to the fiscal printer, built in a fixed 64-byte buffer.
//
// The frame for a command of n bytes (n + 5 bytes in all, every integer low byte first):
//
//   0      1  0x02
//   1      2  n + 2: the bytes that follow this field (command and checksum)
//   3      n  the command bytes (every command begins with ESC)
//   3 + n  2  the sum of the n command bytes modulo 65536
//
// Use: Open, Append (any number of times), Close once, then GetFiscalCmd and GetSize.
// A command holds at most 59 bytes; Append drops what would not fit (kMaxCommand).
#ifndef FISCALCMD_H
#define FISCALCMD_H

#include "time/types.h"

class CFiscalCmd {
  public:
    static const int kBufferSize = 64;
    static const int kMaxCommand = kBufferSize - 5;

    CFiscalCmd();
    virtual ~CFiscalCmd() {}

    // Starts a frame: the first three bytes are kept for the start byte and the length.
    void Open();
    // Adds m_nSize command bytes behind the ones already there. Bytes beyond the 59 that a frame
    // holds are not copied.
    void Append(unsigned char* lpData, int m_nSize);
    // Writes the start byte, the length and the checksum; GetSize is then the frame length.
    void Close();

    unsigned char* GetFiscalCmd() { return m_byBuffer; }
    int GetSize() const { return m_nIndex; }

  private:
    unsigned char m_byBuffer[kBufferSize];
    Int16 m_nIndex;
};

#endif
