// DOSOUTPUTSTREAM: the output stream on a named file.
//
// The constructor looks at the name and tests the disk before anything is downloaded: an existing
// file is held open as it is, and 4 MiB are written into a temporary file beside it, to make sure
// the disk has room, and removed again. When the name cannot be opened (or is longer than 1023
// characters, or is not a regular file: a device, FIFO, socket or directory, or leads through a
// symbolic link owned by another user, or is another user's file with more than one hard link)
// it prints "Nome de arquivo invalido.\r\n"; when the 4 MiB do not fit, "Sem espaco em
// disco.\r\n"; then it ends the run with status 2 through the exit routine. A link owned by the
// user (or root) stands for what it leads to.
//
// The name is taken only when the transfer begins: Open creates a missing file (the user's umask)
// or empties the existing one that was held (it keeps its mode), and starts writing at its start.
// A run that ends before leaves the file that was there, or its absence, exactly as it was. Close
// makes what was written durable (fsync, and for a new file its directory) before it reports
// success, so a status 0 never stands for data still in memory.
#ifndef DOSOUTPUTSTREAM_H
#define DOSOUTPUTSTREAM_H

#include "platform/host/files.h"
#include "stream/outputstream.h"

// The routine that ends the run with a status. The front end installs MFDExit before it builds
// any stream, so that a failed test is recorded in TAVRIN.RET like every other outcome; until one
// is installed, std::exit is used. The routine must not return. Kept as an installed routine so
// that this library does not depend on the front end above it.
typedef void (*ExitRoutine)(int ret);
void SetExitRoutine(ExitRoutine routine);

// Removes the file of the last stream constructed when it was opened but nothing was ever written
// to it: a run whose port is refused once the transfer has begun, but before anything was stored,
// leaves no file behind, as a port refused at open does. Called before the end of such a run.
void DiscardUnwrittenOutput();

// Closes the file of the last stream constructed, leaving it as it is: the end of the run gives its
// descriptors back before it writes the result file, which may need them.
void ReleaseOutput();

class CDosOutputStream : public COutputStream {
  public:
    // Bytes written by the free-space test: 16384 blocks of 256 bytes of 0x55 (4 MiB), written
    // in pieces of 64 KiB; the first piece that does not fit whole fails the test.
    static const unsigned long kSpaceTestBlock = 256;
    static const unsigned long kSpaceTestBlocks = 16384;
    static const unsigned long kSpaceTestBytes = kSpaceTestBlock * kSpaceTestBlocks;
    static const unsigned long kSpaceTestPiece = 65536;
    static_assert(kSpaceTestBytes % kSpaceTestPiece == 0, "the pieces make up the test exactly");

    explicit CDosOutputStream(const char* szName);
    // Closes the file without removing it.
    ~CDosOutputStream() override;

    bool Open() override;
    bool Close() override;
    bool Write(unsigned char* lpbyBuffer, int nBufferLength) override;
    bool Write(char* lpBuffer) override;
    void StartWriteback() override;
    // The open output file, read through its own descriptor; null once it is closed and removed.
    pc::ReadBack* ReadBackFile() override;

  private:
    friend void DiscardUnwrittenOutput();
    friend void ReleaseOutput();
    [[noreturn]] static void Fail(const char* szMessage);

    pc::OutputFile m_file;
    bool m_bOpen = false;         // between a successful Open and Close
    bool m_bTaken = false;        // Open has taken the name (the file is this run's)
    bool m_bEverWritten = false;  // a Write has put bytes in the file
};

#endif
