// The process as the host starts it: its standard streams and the memory it may still take.
#ifndef PLATFORM_HOST_PROCESS_H
#define PLATFORM_HOST_PROCESS_H

namespace pc {
namespace host {

// Any standard stream (input, output, error) that the process was started without is opened on
// the host's null device, so that no file the program opens later takes its place (POSIX: a
// closed descriptor 0, 1 or 2; Windows: a missing standard handle, which is treated as a discarded
// stream). Called before any file is opened.
void openMissingStandardStreams();

// What the host lets this process still allocate, in bytes.
unsigned long freeMemory();

}  // namespace host
}  // namespace pc

#endif
