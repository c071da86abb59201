// rename() as the program's rewrites need it on Windows: the C library's refuses to replace an
// existing file, so "TAVRIN.TMP" could never become "TAVRIN.RET" nor "tav.tmp" "tavrin.bin" once
// they exist. This one replaces the target in one step and returns once the move is on the disk
// (MoveFileEx with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH), so there is never a
// moment without the file, and a power cut after the program ended cannot bring the old one back.
// Linked into every Windows program through the platform library, ahead of the C library.
#include <windows.h>

#include <cerrno>
#include <cstdio>

extern "C" int rename(const char* from, const char* to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            errno = EACCES;
            break;
        default:
            errno = EIO;
            break;
    }
    return -1;
}
