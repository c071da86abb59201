// Reading back a file that the program wrote, through the handle the host opened it by (the same
// that wrote it), never by its name again: whatever is done to the name after the file was opened
// (it is renamed, and a link or a FIFO is put in its place), what is read back is the very file
// written.
//
// The output file (files.h's OutputFile) is one; the profile's scans and the integrity pass
// read the download through it. The readers over one, the same on every host, are in
// common/readback_readers.h.
#ifndef PLATFORM_READBACK_H
#define PLATFORM_READBACK_H

#include <cstddef>

namespace pc {

class ReadBack {
  public:
    virtual ~ReadBack() = default;
    // Reads at most `size` bytes at `offset` into lpData without moving the position that writes
    // go to. The count read: fewer than asked only at the end of the file (0 past it); -1 when the
    // file cannot be read (it is closed, or the read fails).
    virtual long long readAt(unsigned long long offset, void* lpData, std::size_t size) = 0;
};

}  // namespace pc

#endif
