// The DOS file services that change the disk, as the work-file rewrites use them: the profile
// ("tavrin.bin" through "tav.tmp"), the result file ("TAVRIN.RET" through "TAVRIN.TMP") and the
// output stream.
//
// Each does what the C library call does, unless a test has installed a fault routine: it is
// asked before every one of these operations and makes the operation fail when it returns true.
// A failed open creates nothing; a failed write writes only the first half of its items (as a
// full disk does); a failed flush writes nothing out; a failed close still closes the file (and
// writes out what it holds) but reports the failure; a failed rename leaves both names as they
// were. One loop over N in a test reaches every failure point of a rewrite.
//
// Header-only, so the stream and profile modules share it without a library between them.
#ifndef PLATFORM_DOSFILE_H
#define PLATFORM_DOSFILE_H

#include <cstdio>

namespace pc {

// Asked before each operation below; true makes it fail. Null (the program's case): never.
typedef bool (*FileFault)();

inline FileFault& fileFaultRoutine() {
    static FileFault routine = nullptr;
    return routine;
}

// Installs the fault routine (null removes it).
inline void setFileFault(FileFault routine) {
    fileFaultRoutine() = routine;
}

inline bool fileFails() {
    FileFault routine = fileFaultRoutine();
    return routine != nullptr && routine();
}

inline std::FILE* fileOpen(const char* szName, const char* szMode) {
    return fileFails() ? nullptr : std::fopen(szName, szMode);
}

inline std::size_t fileWrite(const void* lpData, std::size_t size, std::size_t count, std::FILE* file) {
    if (fileFails()) {
        std::fwrite(lpData, size, count / 2, file);
        return count / 2;
    }
    return std::fwrite(lpData, size, count, file);
}

inline int fileFlush(std::FILE* file) {
    return fileFails() ? EOF : std::fflush(file);
}

inline int fileClose(std::FILE* file) {
    const bool fails = fileFails();
    const int result = std::fclose(file);
    return fails ? EOF : result;
}

inline int fileRename(const char* szFrom, const char* szTo) {
    return fileFails() ? -1 : std::rename(szFrom, szTo);
}

}  // namespace pc

#endif
