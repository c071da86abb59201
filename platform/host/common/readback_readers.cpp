// The readers over a file read back (readback_readers.h).
#include "platform/host/common/readback_readers.h"

#include <cstring>

namespace pc {

// Nothing is read here: both buffer positions start at 0, so the first readFully() fills the
// buffer.
ReadBackCursor::ReadBackCursor(ReadBack& file, unsigned long long offset)
    : m_file(file), m_next(offset), m_lpBuffer(new unsigned char[kBufferSize]) {}

bool ReadBackCursor::readFully(void* lpData, std::size_t size) {
    unsigned char* lpOut = static_cast<unsigned char*>(lpData);
    while (size > 0) {
        if (m_at == m_held) {
            if (m_bFailed)
                return false;
            const long long n = m_file.readAt(m_next, m_lpBuffer.get(), kBufferSize);
            if (n <= 0) {
                // Only a failed read is remembered and refuses later refills; at the end of the
                // file a later call asks again. Bytes already copied to the caller stay there.
                m_bFailed = n < 0;
                return false;
            }
            m_at = 0;
            m_held = std::size_t(n);
            m_next += (unsigned long long)n;
        }
        // A request may span refills: with 10 bytes left in the buffer and 16 wanted, 10 are
        // copied now and 6 after the next read.
        const std::size_t take = size < m_held - m_at ? size : m_held - m_at;
        std::memcpy(lpOut, m_lpBuffer.get() + m_at, take);
        m_at += take;
        lpOut += take;
        size -= take;
    }
    return true;
}

long ReadBackSource::readSome(void* lpBytes, std::size_t room, std::string& why) {
    const long long n = m_file.readAt(m_next, lpBytes, room);
    if (n < 0) {
        why = "it could not be read back";
        return -1;
    }
    m_next += (unsigned long long)n;
    return long(n);
}

}  // namespace pc
