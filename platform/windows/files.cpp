// The file services on Windows (files.h). Names are the program's, in the ANSI code page; the
// wide Windows calls take them converted. Two names lead to one file when they open the same
// file: the volume's serial number and the file's index compared, so another path, a short 8.3
// name or a hard link count. A name that opens no file on the disk (CON, NUL, COM1 ...) is
// refused as a device.

#include "platform/host/files.h"

#include <windows.h>

#include <cstring>

#include "platform/host/common/file_steps.h"
#include "platform/host/file_faults.h"
#include "platform/windows/wide_name.h"

namespace pc {

namespace {

std::string errorText(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
            return "Permission denied";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return "in use by another program";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "No space left on device";
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            // Most often a character that the system's ANSI code page does not have: the program
            // was handed a '?' in its place.
            return "not a file name Windows can use here (a character outside the system's code "
                   "page, or one of : * ? \" < > |)";
        case ERROR_FILENAME_EXCED_RANGE:
            return "File name too long";
        default:
            return "Windows error " + std::to_string(error);
    }
}

// The folder part of path ("." when it has none) and its last component; both separators count.
void split(const std::string& path, std::string& dir, std::string& base) {
    const std::string::size_type slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        // "C:name" is a name in drive C's current folder.
        if (path.size() >= 2 && path[1] == ':') {
            dir = path.substr(0, 2) + ".";
            base = path.substr(2);
        } else {
            dir = ".";
            base = path;
        }
    } else {
        dir = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
        if (dir.size() == 2 && dir[1] == ':')
            dir += "\\";
        base = path.substr(slash + 1);
    }
}

struct Identity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const Identity& o) const { return volume == o.volume && high == o.high && low == o.low; }
};

bool identityOfHandle(HANDLE h, Identity& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    id.volume = info.dwVolumeSerialNumber;
    id.high = info.nFileIndexHigh;
    id.low = info.nFileIndexLow;
    return true;
}

// The identity of the file or folder `path` opens on the disk; false when it does not exist or
// is a device.
bool identityOf(const std::string& path, Identity& id) {
    HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = GetFileType(h) == FILE_TYPE_DISK && identityOfHandle(h, id);
    CloseHandle(h);
    return ok;
}

HANDLE handleOf(std::intptr_t value) {
    return HANDLE(value);
}

bool writeHandle(HANDLE h, const unsigned char* lpData, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : DWORD(size);
        DWORD n = 0;
        if (!WriteFile(h, lpData, chunk, &n, nullptr) || n == 0)
            return false;
        lpData += n;
        size -= n;
    }
    return true;
}

std::string join(const std::string& dir, const std::string& base) {
    return dir == "." ? base : dir + "\\" + base;
}

// A handle open for writing, by the host's calls.
class HandleWrite : public hostfile::HostWrite {
  public:
    explicit HandleWrite(HANDLE h) : m_h(h) {}
    bool writeAll(const unsigned char* lpData, std::size_t size) override {
        return writeHandle(m_h, lpData, size);
    }
    bool flush() override { return FlushFileBuffers(m_h) != 0; }
    bool close() override { return CloseHandle(m_h) != 0; }

  private:
    HANDLE m_h;
};

// A replacement of the file `name` through a temporary file in the folder `dir`.
class Replacement : public hostfile::HostReplace {
  public:
    Replacement(const std::string& dir, const std::string& base, const char* name)
        : m_dir(dir), m_base(base), m_name(wide(name)) {}

    std::string tempName() override {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        const unsigned long long entropy = (unsigned long long)now.QuadPart ^
                                           ((unsigned long long)ft.dwLowDateTime << 20) ^
                                           ((unsigned long long)GetCurrentProcessId() << 16);
        // Letters of one case only: the file system does not tell the cases apart.
        return join(m_dir, hostfile::uniqueName(m_base, entropy, "abcdefghijklmnopqrstuvwxyz0123456789"));
    }
    // CREATE_NEW never opens what is there.
    bool create(const std::string& temp, bool& taken) override {
        m_h = CreateFileW(wide(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
        const DWORD error = m_h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        return m_h != INVALID_HANDLE_VALUE;
    }
    bool writeAll(const unsigned char* lpData, std::size_t size) override {
        return writeHandle(m_h, lpData, size);
    }
    bool flush() override { return FlushFileBuffers(m_h) != 0; }
    bool close() override { return CloseHandle(m_h) != 0; }
    // The move returns once it is on the disk (write-through): it needs no step of its own to be
    // durable.
    bool move(const std::string& temp) override {
        return MoveFileExW(wide(temp).c_str(), m_name.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    void discard(const std::string& temp) override { DeleteFileW(wide(temp).c_str()); }

  private:
    std::string m_dir, m_base;
    std::wstring m_name;
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

// What `path` is when it is not a regular file: "" for a regular file or no file at all.
const char* kindOfName(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return "";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return "a directory";
    return "";
}

const char* kindOfHandle(HANDLE h) {
    switch (GetFileType(h)) {
        case FILE_TYPE_DISK:
            return "";
        case FILE_TYPE_PIPE:
            return "a FIFO";
        case FILE_TYPE_CHAR:
            return "a device";
        default:
            return "not a regular file";
    }
}

}  // namespace

bool resolveName(const char* szName, std::string& resolved, std::string& /*why*/) {
    resolved = szName;
    return true;
}

bool overwriteFile(const char* szName, const void* lpData, std::size_t size) {
    if (fileFails())
        return false;
    HANDLE h = CreateFileW(wide(szName).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    HandleWrite file(h);
    bool ok = !*kindOfHandle(h) && !fileFails() && SetEndOfFile(h) != 0;
    ok = ok && hostfile::seamWrite(file, lpData, size) && hostfile::seamFlush(file);
    return hostfile::seamClose(file) && ok;
}

bool removeFile(const char* szName) {
    if (fileFails())
        return false;
    if (DeleteFileW(wide(szName).c_str()))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return true;
    // What cannot be deleted but holds no file's content (a folder) is no file to be read.
    const DWORD attributes = GetFileAttributesW(wide(szName).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool replaceFile(const char* szName, const void* lpData, std::size_t size) {
    std::string dir, base;
    split(szName, dir, base);
    if (base.empty())
        return false;
    Replacement replacement(dir, base, szName);
    return hostfile::replace(replacement, lpData, size);
}

ReadOutcome InputFile::open(const char* szName, std::string& why) {
    close();
    const char* kind = kindOfName(szName);
    if (*kind) {
        why = kind;
        return ReadOutcome::Refused;
    }
    HANDLE h = CreateFileW(wide(szName).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            why = "no such file";
            return ReadOutcome::Absent;
        }
        why = errorText(error);
        return ReadOutcome::Failed;
    }
    // A device (a COM port, CON) is never read: it could hold the run up.
    kind = kindOfHandle(h);
    if (*kind) {
        why = kind;
        CloseHandle(h);
        return ReadOutcome::Refused;
    }
    m_file.value = std::intptr_t(h);
    return ReadOutcome::Read;
}

long InputFile::readSome(void* lpBytes, std::size_t room, std::string& why) {
    DWORD n = 0;
    if (!ReadFile(handleOf(m_file.value), lpBytes, room > 0x40000000 ? 0x40000000 : DWORD(room), &n,
                  nullptr)) {
        why = errorText(GetLastError());
        return -1;
    }
    return long(n);
}

void InputFile::close() {
    if (m_file.value >= 0)
        CloseHandle(handleOf(m_file.value));
    m_file.value = -1;
}

OutputFile::~OutputFile() {
    close();
}

namespace {

// DELETE access lets remove() take this very file.
const DWORD kOutputAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
const DWORD kOutputShare = FILE_SHARE_READ | FILE_SHARE_DELETE;

}  // namespace

bool OutputFile::look(const char* szName, std::string& why) {
    close();
    const char* kind = kindOfName(szName);
    if (*kind) {
        why = kind;
        return false;
    }
    std::string base;
    split(szName, m_dir, base);
    if (base.empty()) {
        why = "no file name";
        return false;
    }
    m_base = szName;
    if (fileFails()) {
        why = "cannot be opened";
        close();
        return false;
    }
    // An existing file is opened as it is; a missing one is left to take().
    HANDLE h = CreateFileW(wide(szName).c_str(), kOutputAccess, kOutputShare, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            m_folder.value = 0;  // looked at: take() may create it
            return true;
        }
        why = errorText(error);
        close();
        return false;
    }
    m_file.value = std::intptr_t(h);
    return checkOpened(why);
}

bool OutputFile::createNew(std::string& why) {
    // A missing file is created. A file that appeared at the name since it was looked at is
    // someone else's doing: refused, and left alone.
    HANDLE h = CreateFileW(wide(m_base).c_str(), kOutputAccess, kOutputShare, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    m_bCreated = h != INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        why = error == ERROR_FILE_EXISTS ? "a file appeared at the name since it was looked at"
                                         : errorText(error);
        close();
        return false;
    }
    m_file.value = std::intptr_t(h);
    return checkOpened(why);
}

bool OutputFile::checkOpened(std::string& why) {
    const char* kind = kindOfHandle(handleOf(m_file.value));
    if (*kind) {
        why = kind;
        close();
        return false;
    }
    return true;
}

bool OutputFile::testRoom(const void* lpPiece, std::size_t size, std::size_t total, bool& full) {
    full = false;
    if (m_folder.value < 0 && m_file.value < 0)
        return false;
    std::string dir, base;
    split(m_base, dir, base);
    Replacement beside(dir, base, m_base.c_str());
    return hostfile::testRoom(beside, lpPiece, size, total, full);
}

bool OutputFile::write(const void* lpData, std::size_t size) {
    HandleWrite file(handleOf(m_file.value));
    return m_file.value >= 0 && hostfile::seamWrite(file, lpData, size);
}

bool OutputFile::truncate() {
    if (m_file.value < 0 || fileFails())
        return false;
    HANDLE h = handleOf(m_file.value);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(h) != 0;
}

void OutputFile::startWriteback() {
    // The system's cache writes dirty data out within seconds by itself; the only request for
    // more, FlushFileBuffers, waits for the disk.
}

bool OutputFile::sync() {
    HandleWrite file(handleOf(m_file.value));
    if (m_file.value < 0 || !hostfile::seamFlush(file))
        return false;
    // A created file's name is durable once the file is (the system writes the folder's entry
    // with it); the seam is still asked, so that a test reaches the same steps as on POSIX.
    if (m_bCreated && !m_bNameSynced) {
        m_bNameSynced = !fileFails();
        return m_bNameSynced;
    }
    return true;
}

void OutputFile::remove() {
    if (m_file.value < 0)
        return;
    HANDLE h = handleOf(m_file.value);
    Identity mine, named;
    if (!identityOfHandle(h, mine) || !identityOf(m_base, named) || !(mine == named))
        return;
    // Marked on the open file itself: the name goes when the file is closed.
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

void OutputFile::close() {
    if (m_file.value >= 0)
        CloseHandle(handleOf(m_file.value));
    m_file.value = -1;
    m_folder.value = -1;
    m_bCreated = false;
    m_bNameSynced = false;
}

bool namesFileHere(const char* szName, const char* const* lpNames, std::size_t count) {
    // An existing file: the same file as an existing one of the names, whatever it is called.
    Identity named;
    if (identityOf(szName, named)) {
        for (std::size_t i = 0; i < count; ++i) {
            Identity work;
            if (identityOf(lpNames[i], work) && work == named)
                return true;
        }
    }
    // Otherwise by name: one of the names in any letter case, in the current folder.
    const std::wstring name = wide(szName);
    wchar_t full[MAX_PATH];
    wchar_t* base = nullptr;
    const DWORD n = GetFullPathNameW(name.c_str(), MAX_PATH, full, &base);
    if (n == 0 || n >= MAX_PATH || !base)
        return false;
    bool bWorkName = false;
    for (std::size_t i = 0; i < count; ++i)
        bWorkName = bWorkName || lstrcmpiW(base, wide(lpNames[i]).c_str()) == 0;
    if (!bWorkName)
        return false;
    const std::wstring folder(full, base);
    Identity where, here;
    HANDLE h = CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool known = identityOfHandle(h, where);
    CloseHandle(h);
    return known && identityOf(".", here) && where == here;
}

bool sameFile(const char* szA, const char* szB) {
    Identity a, b;
    return identityOf(szA, a) && identityOf(szB, b) && a == b;
}

bool namesSameFile(const char* szA, const char* szB) {
    if (sameFile(szA, szB))
        return true;
    // The same full name, in any letter case.
    wchar_t fullA[MAX_PATH], fullB[MAX_PATH];
    const DWORD a = GetFullPathNameW(wide(szA).c_str(), MAX_PATH, fullA, nullptr);
    const DWORD b = GetFullPathNameW(wide(szB).c_str(), MAX_PATH, fullB, nullptr);
    return a > 0 && a < MAX_PATH && b > 0 && b < MAX_PATH && lstrcmpiW(fullA, fullB) == 0;
}

}  // namespace pc
