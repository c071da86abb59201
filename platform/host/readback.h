// Reading back a file that the program wrote, through the descriptor (on Windows, the handle) that
// wrote it, never by its name again: whatever is done to the name after the file was opened (it is
// renamed, and a link or a FIFO is put in its place), what is read back is the very file written.
//
// The output file (files.h's OutputFile) is one; the profile's scans and the integrity pass
// read the download through it. A reader in order over one (ReadBackCursor) serves those that
// read record by record.
#ifndef PLATFORM_READBACK_H
#define PLATFORM_READBACK_H

#include <cstddef>
#include <memory>

namespace pc {

class ReadBack {
  public:
    virtual ~ReadBack() = default;
    // Reads at most `size` bytes at `offset` into lpData without moving the position that writes
    // go to. The count read: fewer than asked only at the end of the file (0 past it); -1 when the
    // file cannot be read (it is closed, or the read fails).
    virtual long long readAt(unsigned long long offset, void* lpData, std::size_t size) = 0;
};

// Reads a ReadBack in order from an offset on, through a buffer of its own.
class ReadBackCursor {
  public:
    ReadBackCursor(ReadBack& file, unsigned long long offset);

    // Fills all `size` bytes; false when the file ends before they are all there or a read fails
    // (failed() tells which).
    bool readFully(void* lpData, std::size_t size);
    bool failed() const { return m_bFailed; }

  private:
    static constexpr std::size_t kBufferSize = 1 << 16;
    ReadBack& m_file;
    unsigned long long m_next;  // the file offset of the byte after the buffer's last
    std::unique_ptr<unsigned char[]> m_lpBuffer;
    std::size_t m_at = 0;    // the buffer's first unread byte
    std::size_t m_held = 0;  // the bytes the buffer holds
    bool m_bFailed = false;
};

}  // namespace pc

#endif
