// DOSOUTPUTSTREAM: the output stream on a named file.
//
// The constructor opens the file once and tests it before anything is downloaded: it writes
// 4 MiB into it to make sure the disk has room, then empties it again; the download goes later
// into the same open file. When the name cannot be opened (or is longer than 1023 characters, or
// is not a regular file: a device, FIFO, socket or directory, or a symbolic link owned by another
// user) it prints "Nome de arquivo invalido.\r\n"; when the 4 MiB do not fit, "Sem espaco em
// disco.\r\n"; then it ends the run with status 2 through the exit routine. A link owned by the
// user stands for the file it leads to. A new file gets the user's umask; an existing one keeps
// its mode.
//
// Open empties the file and starts writing at its start; Close makes what was written durable
// (fsync) before it reports success, so a status 0 never stands for data still in memory. A run
// that ends before the stream was ever opened leaves no file of that name (DiscardUnopenedOutput).
#ifndef DOSOUTPUTSTREAM_H
#define DOSOUTPUTSTREAM_H

#include "platform/hostfile.h"
#include "stream/outputstream.h"

// The routine that ends the run with a status. The front end installs MFDExit before it builds
// any stream, so that a failed test is recorded in TAVRIN.RET like every other outcome; until one
// is installed, std::exit is used. The routine must not return. Kept as an installed routine so
// that this library does not depend on the front end above it.
typedef void (*ExitRoutine)(int ret);
void SetExitRoutine(ExitRoutine routine);

// Removes the file of the last stream constructed when it was never opened, as the free-space
// test has always left no file behind for a run that ends before its transfer. Called at the end
// of the run.
void DiscardUnopenedOutput();

// Removes the file of the last stream constructed when nothing was ever written to it, opened or
// not: a run whose port is refused once the transfer has begun, but before anything was stored,
// leaves no file behind, as a port refused at open does. Called before the end of such a run.
void DiscardUnwrittenOutput();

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
    friend void DiscardUnopenedOutput();
    friend void DiscardUnwrittenOutput();
    [[noreturn]] static void Fail(const char* szMessage);

    pc::OutputFile m_file;
    bool m_bOpen = false;         // between a successful Open and Close
    bool m_bEverOpened = false;   // Open has succeeded once
    bool m_bEverWritten = false;  // a Write has put bytes in the file
};

#endif
