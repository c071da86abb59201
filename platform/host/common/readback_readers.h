// The readers over a file read back (readback.h), the same on every host: one in order from an
// offset through a buffer of its own (ReadBackCursor), which serves those that read record by
// record, and one from the start as a ByteSource (files.h).
#ifndef PLATFORM_READBACK_READERS_H
#define PLATFORM_READBACK_READERS_H

#include <cstddef>
#include <memory>
#include <string>

#include "platform/host/files.h"
#include "platform/host/readback.h"

namespace pc {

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

// A file read back through what wrote it (readback.h), from its start, as a ByteSource.
class ReadBackSource : public ByteSource {
  public:
    explicit ReadBackSource(ReadBack& file) : m_file(file) {}
    long readSome(void* lpBytes, std::size_t room, std::string& why) override;

  private:
    ReadBack& m_file;
    unsigned long long m_next = 0;
};

}  // namespace pc

#endif
