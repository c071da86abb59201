// The fault seam of the file services that change the disk (files.h): the work-file rewrites
// (the profile "tavrin.bin" and the result file "TAVRIN.RET", each through a unique temporary
// file), the output file and the profile dump.
//
// A test may install a fault routine: it is asked before every one of these operations and makes
// the operation fail when it returns true. A failed open or temporary-file creation creates
// nothing; a failed write writes only the first half of its bytes (as a full disk does); a failed
// fsync of the file or of its directory, a failed truncate and a failed rename change nothing
// more; a failed close still closes the file but reports the failure. One loop over N in a test
// reaches every failure point of a rewrite.
//
// Header-only, so that every library that writes files shares the one routine.
#ifndef PLATFORM_HOST_FILE_FAULTS_H
#define PLATFORM_HOST_FILE_FAULTS_H

namespace pc {

// Asked before each operation; true makes it fail. Null (the program's case): never.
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

}  // namespace pc

#endif
