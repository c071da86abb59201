// OUTPUTSTREAM: where downloaded data and the result file are written.
//
// COutputStream is the interface the protocol object writes to; CDosOutputStream (a named file)
// is its one implementation. Calling order: Open, then any number of Write, then Close.
#ifndef OUTPUTSTREAM_H
#define OUTPUTSTREAM_H

#include "platform/host/readback.h"

class COutputStream {
  public:
    // Room for a name of 1023 characters and its terminator.
    static const int kNameSize = 1024;

    // Copies szName into m_szName. A longer name is cut to fit and remembered as too long
    // (NameTooLong), so that the implementation refuses it instead of using another name.
    explicit COutputStream(const char* szName);
    virtual ~COutputStream() {}

    // Creates the file empty (truncating one that exists). True when it is open for writing.
    virtual bool Open() = 0;
    // Flushes and closes the file. False when the data could not all be written out or the file
    // was not open.
    virtual bool Close() = 0;
    // Writes nBufferLength bytes at the end of what was written since Open. True only when every
    // byte was accepted.
    virtual bool Write(unsigned char* lpbyBuffer, int nBufferLength) = 0;
    // Writes the text without its terminator; an empty text writes nothing and is true.
    virtual bool Write(char* lpBuffer) = 0;
    // Starts what was written so far on its way to the disk, without waiting for it, so that
    // Close has little left to make durable. Only a hint: nothing is reported, and a stream
    // without a disk behind it does nothing.
    virtual void StartWriteback() {}
    // The file as written, read back through what wrote it (readback.h), for the profile's scan
    // and the integrity pass; null when the stream has no file to read back.
    virtual pc::ReadBack* ReadBackFile() { return nullptr; }

    char* GetFilename() { return m_szName; }
    bool NameTooLong() const { return m_bNameTooLong; }

  protected:
    char m_szName[kNameSize];
    bool m_bNameTooLong;
};

#endif
