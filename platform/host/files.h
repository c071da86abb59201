// The host's file services as the work files, the output file and the files the program reads
// use them. Every operation that changes the disk asks the fault seam first (file_faults.h), so a
// test can fail any one of them. The services made of these alone, the same on every host, are in
// common/file_services.h.
//
// Names are taken as the user gave them; a symbolic link in any component of a name is followed
// only when it is owned by the user running the program or by root (the rule the kernel applies
// in sticky directories, applied everywhere), so that a link planted by someone else never makes
// the program write or read a file of that someone's choosing. For the same reason another user's
// file with more than one hard link is neither written nor read.
#ifndef PLATFORM_HOST_FILES_H
#define PLATFORM_HOST_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/readback.h"

namespace pc {

// szName with every symbolic link in its components followed (resolved): false, with `why`, for a
// link owned by another user than the running one or root, a loop, or a name that cannot be
// looked at. A name that leads nowhere yet resolves to where it would be created. Hosts without
// such links give the name as it is.
bool resolveName(const char* szName, std::string& resolved, std::string& why);

// Replaces szName with the bytes, atomically and durably: a unique temporary file created new in
// the same directory (never through a link, readable by the user alone), written, flushed to the
// disk, renamed over szName, then the directory's entry flushed to the disk. False, with nothing
// left behind but the old file, when any step fails.
bool replaceFile(const char* szName, const void* lpData, std::size_t size);

// Writes the bytes over an existing regular file szName in place (no link followed, none created):
// emptied, written, synced. For a work file whose directory takes no new file. False when there is
// no such file or any step fails (the file may then be empty or hold part of the bytes).
bool overwriteFile(const char* szName, const void* lpData, std::size_t size);

// Removes szName (never what a link leads to). True when no file of that name is left (a
// directory there, which holds no content to read, is left alone and counts as none).
bool removeFile(const char* szName);

// What reading a whole file came to.
enum class ReadOutcome {
    Read,      // data holds the whole file
    TooLarge,  // data holds its first `limit` bytes; there is more
    Absent,    // no file of that name
    Refused,   // not a regular file, or a link owned by another user: read as absent
    Failed,    // it could not be opened or read (why says so)
};

// Reads the regular file szName, at most `limit` bytes, without ever blocking (a FIFO or device in
// its place is not waited on) or following a link that is not the user's. `why` describes any
// outcome but Read.
ReadOutcome readFile(const char* szName, std::size_t limit, std::string& data, std::string& why);

// What the host holds an open file by: a descriptor on POSIX, a kernel handle on Windows. Only the
// host's own file services put a value in and take it out; to everything else it is open or not.
struct FileHandle {
    std::intptr_t value = -1;  // the host's own; -1: none
    bool isOpen() const { return value >= 0; }
};

// Bytes read in order from the start of what holds them, a piece at a time: a file opened for
// reading, or one that is being written.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to `room` bytes: the count, 0 at the end, -1 with `why` on a failure.
    virtual long readSome(void* lpBytes, std::size_t room, std::string& why) = 0;
};

// A file opened for reading only, by the rules of readFile(): a regular file, never a device or
// FIFO, never through a link owned by another user, never blocking at open.
class InputFile : public ByteSource {
  public:
    InputFile() = default;
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens szName: Read when it is open for reading, otherwise Absent, Refused or Failed as
    // readFile() says, with `why`.
    ReadOutcome open(const char* szName, std::string& why);
    bool isOpen() const { return m_file.isOpen(); }
    long readSome(void* lpBytes, std::size_t room, std::string& why) override;
    void close();

  private:
    FileHandle m_file;
};

// The output file: opened once, tested, truncated, written and read back (readback.h) through the
// same handle.
class OutputFile : public ReadBack {
  public:
    OutputFile() = default;
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens szName for writing without truncating it, creating it (mode 0666 less the umask) when
    // it is missing; an existing file keeps its mode. Refused, with `why`, when the name is not a
    // regular file (a device, FIFO, socket, directory), is a link owned by another user, is
    // another user's file with more than one hard link, or cannot be opened. The file that was
    // resolved is opened in its directory, never through a link.
    bool open(const char* szName, std::string& why);
    // The same checks, but a missing file is not created yet and an existing one is only held
    // open, unchanged: take() creates it later. The name's directory stays open.
    bool look(const char* szName, std::string& why);
    // After look(): creates the missing file now (never through a link; a file that appeared at
    // the name meanwhile is refused and left alone). True when the file is open, held or created.
    bool take(std::string& why);
    // After look(): whether `total` bytes fit beside the file, written in pieces of `size` bytes
    // from lpPiece into a temporary file of its directory that is removed again. `full` says
    // whether a write failed (the disk full) rather than the temporary file's creation.
    bool testRoom(const void* lpPiece, std::size_t size, std::size_t total, bool& full);
    bool isOpen() const { return m_file.isOpen(); }
    // True when open() or take() created the file.
    bool created() const { return m_bCreated; }

    // Writes all the bytes at the current position; false on a short write (a failing one writes
    // its first half, as a full disk does).
    bool write(const void* lpData, std::size_t size);
    // Empties the file and goes back to its start.
    bool truncate();
    // Asks the system to start writing what was written so far to the disk and returns at once;
    // a later sync() then has little left to wait for. Where the system has no such request, or
    // refuses it, nothing happens: sync() alone still makes the data durable.
    void startWriteback();
    // Makes what was written durable; for a file this object created, its name too (the
    // directory is synced once).
    bool sync();
    // Reads the file back through its own handle (readback.h); -1 once it is closed.
    long long readAt(unsigned long long offset, void* lpData, std::size_t size) override;
    // Removes the file from its directory, when the name still leads to this very file.
    void remove();
    void close();

  private:
    // take()'s host part: creates the missing file that look() found, failing if one is there.
    bool createNew(std::string& why);
    // The file just opened is a regular file that may be written: its writes made to wait.
    bool checkOpened(std::string& why);

    FileHandle m_file;
    FileHandle m_folder;  // the directory look() found the file in
    std::string m_dir;
    std::string m_base;
    bool m_bCreated = false;
    bool m_bNameSynced = false;
};

// True when szName names, or would become, one of `names` in the current directory: through any
// path that leads to the current directory, through symbolic links (a dangling one included), as
// a hard link to an existing one of them, or in another letter case.
bool namesFileHere(const char* szName, const char* const* lpNames, std::size_t count);

// True when szA and szB name the same existing file (the one file, whatever the names).
bool sameFile(const char* szA, const char* szB);

// True when szA and szB name, or would become, the same file: the same existing file, or, after
// the links at their last components, the same name (in any letter case) in the same directory.
bool namesSameFile(const char* szA, const char* szB);

namespace host {

// True when `name` is one of the host's device names, which are refused as output files (on
// POSIX none: a device node is refused by the output file's own test).
bool namesDevice(const char* name);

}  // namespace host
}  // namespace pc

#endif
