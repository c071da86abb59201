// DOSOUTPUTSTREAM: the output stream on a named file.
//
// The constructor tests the file before anything is downloaded: it creates it, writes 4 MiB into
// it to make sure the disk has room, and removes it again. When the name cannot be created (or is
// longer than 1023 characters) it prints "Nome de arquivo invalido.\r\n"; when the 4 MiB do not
// fit, "Sem espaco em disco.\r\n"; then it ends the run with status 2 through the exit routine.
// After a successful construction no file of that name exists; Open creates it again, empty.
// An existing name that is not a regular file (a device, FIFO, socket or directory) is refused
// with "Nome de arquivo invalido.\r\n" before anything is opened; a symbolic link to a regular
// file stands for that file (the file is tested and removed, the link stays).
#ifndef DOSOUTPUTSTREAM_H
#define DOSOUTPUTSTREAM_H

#include <cstdio>

#include "stream/outputstream.h"

// The routine that ends the run with a status. The front end installs MFDExit before it builds
// any stream, so that a failed test is recorded in TAVRIN.RET like every other outcome; until one
// is installed, std::exit is used. The routine must not return. Kept as an installed routine so
// that this library does not depend on the front end above it.
typedef void (*ExitRoutine)(int ret);
void SetExitRoutine(ExitRoutine routine);

class CDosOutputStream : public COutputStream {
  public:
    // Bytes written by the free-space test: 16384 blocks of 256 bytes of 0x55.
    static const unsigned long kSpaceTestBlock = 256;
    static const unsigned long kSpaceTestBlocks = 16384;

    explicit CDosOutputStream(const char* szName);
    // Does not close the file: the process end flushes and closes what is still open.
    ~CDosOutputStream() override {}

    bool Open() override;
    bool Close() override;
    bool Write(unsigned char* lpbyBuffer, int nBufferLength) override;
    bool Write(char* lpBuffer) override;

  private:
    [[noreturn]] static void Fail(const char* szMessage);

    std::FILE* m_lpFile;  // valid only between a successful Open and Close
};

#endif
