// The file services made of the host's own (files.h) alone, the same on every host: a whole file
// written in one call, and the user's notices about files.
#ifndef PLATFORM_FILE_SERVICES_H
#define PLATFORM_FILE_SERVICES_H

#include <cstddef>
#include <string>

namespace pc {

// Writes the bytes as the whole content of szName, opened as OutputFile::open says (an existing
// file is emptied first and keeps its mode), and syncs it. False, with `why`, when any step fails.
bool writeWholeFile(const char* szName, const void* lpData, std::size_t size, std::string& why);

// One line for the user about a file, without its line end; stderr with "\n" unless the program
// installs its own sink (so the progress line can step aside first).
typedef void (*FileNoticeSink)(const char* line);
void setFileNoticeSink(FileNoticeSink sink);
void fileNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pc

#endif
