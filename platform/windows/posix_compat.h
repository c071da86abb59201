// Force-included into the stream library on Windows: the POSIX calls its output file's test uses,
// as Windows has them. Windows' files have no symbolic links for the test to follow, so a name is
// never a link and stands for itself.
#ifndef PLATFORM_WINDOWS_POSIX_COMPAT_H
#define PLATFORM_WINDOWS_POSIX_COMPAT_H

#include <stdlib.h>
#include <sys/stat.h>

#define lstat stat
#define S_ISLNK(mode) 0
static inline char* realpath(const char* name, char* resolved) {
    return _fullpath(resolved, name, 260);
}

#endif
