// The output file read back through its own handle (readback.h). The handle was opened with read
// access; a read at an offset moves the handle's file pointer, so the pointer is put back after
// it, where the writes go on.
#include <windows.h>

#include <cstdint>

#include "platform/host/files.h"

namespace pc {

long long OutputFile::readAt(unsigned long long offset, void* lpData, std::size_t size) {
    if (m_file.value < 0)
        return -1;
    HANDLE h = HANDLE(std::intptr_t(m_file.value));
    LARGE_INTEGER zero, position;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(h, zero, &position, FILE_CURRENT))
        return -1;
    unsigned char* lpOut = static_cast<unsigned char*>(lpData);
    std::size_t got = 0;
    bool ok = true;
    while (got < size) {
        const unsigned long long at = offset + got;
        OVERLAPPED where = {};
        where.Offset = DWORD(at & 0xFFFFFFFFu);
        where.OffsetHigh = DWORD(at >> 32);
        const std::size_t left = size - got;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : DWORD(left);
        DWORD n = 0;
        if (!ReadFile(h, lpOut + got, chunk, &n, &where)) {
            // Reading at or past the end of the file is its end, not a failure.
            ok = GetLastError() == ERROR_HANDLE_EOF;
            break;
        }
        if (n == 0)
            break;
        got += n;
    }
    if (!SetFilePointerEx(h, position, nullptr, FILE_BEGIN) || !ok)
        return -1;
    return (long long)got;
}

}  // namespace pc
