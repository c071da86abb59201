// Durable file replacement on the host.
#ifndef PLATFORM_HOSTFILE_H
#define PLATFORM_HOSTFILE_H

#include <cstddef>

namespace pc {

// Replaces szName with the bytes, atomically and durably: a unique temporary file in the same directory
// (O_CREAT|O_EXCL|O_NOFOLLOW, 0600), written, fsync'd, renamed over szName, then the directory fsync'd.
// False, with nothing left behind but the old file, when any step fails.
bool replaceFile(const char* szName, const void* lpData, std::size_t size);

}  // namespace pc

#endif
