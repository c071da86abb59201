// The output file read back through its own descriptor (readback.h): pread, which leaves the
// position that writes go to where it is.
#include <unistd.h>

#include <cerrno>

#include "platform/host/files.h"

namespace pc {

long long OutputFile::readAt(unsigned long long offset, void* lpData, std::size_t size) {
    if (m_file.value < 0)
        return -1;
    unsigned char* lpOut = static_cast<unsigned char*>(lpData);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(m_file.value, lpOut + got, size - got, off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return (long long)got;
}

}  // namespace pc
