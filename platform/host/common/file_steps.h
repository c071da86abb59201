// The steps of the file services (files.h) that are the same on every host: the order in which
// a replacement asks the fault seam (file_faults.h) and takes its steps, the temporary names, the
// bounded read of a whole file. Each host file gives only its own calls, through the classes
// below; nothing here touches the host.
#ifndef PLATFORM_HOSTFILE_STEPS_H
#define PLATFORM_HOSTFILE_STEPS_H

#include <cstddef>
#include <string>

#include "platform/host/files.h"

namespace pc {
namespace hostfile {

// A file the host has open for writing, by the host's own calls.
class HostWrite {
  public:
    virtual ~HostWrite() = default;
    // Writes every byte; false when the host takes no more.
    virtual bool writeAll(const unsigned char* bytes, std::size_t size) = 0;
    // Makes what was written durable.
    virtual bool flush() = 0;
    virtual bool close() = 0;
};

// The same calls through the fault seam: a failing write writes the first half, as a full disk
// does; a failing flush does nothing; a failing close still closes the file.
bool seamWrite(HostWrite& file, const void* lpData, std::size_t size);
bool seamFlush(HostWrite& file);
bool seamClose(HostWrite& file);

// The host's side of replacing a file: a new temporary file beside it, then moved over it.
class HostReplace : public HostWrite {
  public:
    // A new name for the temporary file, beside the file (uniqueName, below).
    virtual std::string tempName() = 0;
    // Creates `temp` new, never opening a file that is there. False; `taken` says whether it
    // failed only because the name is taken (another one is then tried).
    virtual bool create(const std::string& temp, bool& taken) = 0;
    // The temporary file is complete and durable: what the host does to it before the move.
    virtual bool finish() { return true; }
    // Moves `temp` over the file.
    virtual bool move(const std::string& temp) = 0;
    // Removes `temp` after a failed step.
    virtual void discard(const std::string& temp) = 0;
    // Makes the move itself durable, where the host needs a step of its own for it.
    virtual bool flushMove() { return true; }
};

// Replaces the file, as replaceFile() says (files.h), by the host's calls. The seam is asked
// before each temporary name is tried, before the write, the flush, the close, the move, and
// once more for the move's durability, on every host: a test reaches the same failure points.
bool replace(HostReplace& host, const void* lpData, std::size_t size);

// Whether `total` bytes fit beside the file, as OutputFile::testRoom() says (files.h): a new
// temporary file, written in pieces through the seam, closed and removed. The seam is asked before
// each temporary name is tried and before each piece.
bool testRoom(HostReplace& host, const void* lpPiece, std::size_t size, std::size_t total, bool& full);

// A name for a temporary file beside `base`: base, a dot and twelve of `letters` that differ for
// every call, mixed from the host's `entropy` (its clock, its process id).
std::string uniqueName(const std::string& base, unsigned long long entropy, const char* letters);

// Reads the whole file, at most `limit` bytes, as readFile() says (files.h): Read, TooLarge or
// Failed (`data` then empty).
ReadOutcome readAll(ByteSource& file, std::size_t limit, std::string& data, std::string& why);

}  // namespace hostfile
}  // namespace pc

#endif
