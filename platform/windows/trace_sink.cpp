// The wire trace's file on Windows (trace_sink.h): created when it does not exist yet, otherwise
// a file on the disk (emptied first) or a device such as NUL; a symbolic link or another reparse
// point at the name is refused. The writes are made on the trace's writer thread, so a slow disk
// only makes records drop; close() leaves a writer held up in the system behind (trace.h).
#include "platform/host/trace_sink.h"

#include <windows.h>

#include "platform/windows/wide_name.h"

namespace pc {

namespace {

class FileSink : public TraceSink {
  public:
    explicit FileSink(HANDLE h) : m_handle(h) {}
    ~FileSink() override { CloseHandle(m_handle); }

    long write(const char* data, std::size_t count, bool /*keepReserve*/, int& error) override {
        DWORD n = 0;
        const DWORD want = count > 0x100000 ? 0x100000 : DWORD(count);
        if (!WriteFile(m_handle, data, want, &n, nullptr)) {
            error = int(GetLastError());
            return -1;
        }
        return long(n);
    }

    void wait(int ms, bool /*keepReserve*/) override { Sleep(DWORD(ms)); }

  private:
    HANDLE m_handle;
};

}  // namespace

std::unique_ptr<TraceSink> TraceSink::open(const std::string& path, std::string& error) {
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        error = "a symbolic link, refused";
        return nullptr;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = "a directory";
        return nullptr;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return std::make_unique<FileSink>(h);
        DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            error = traceErrorText(int(code));
            return nullptr;
        }
        h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND)
                continue;  // removed since: create it after all
            error = traceErrorText(int(code));
            return nullptr;
        }
        const DWORD type = GetFileType(h);
        if (type == FILE_TYPE_DISK && !SetEndOfFile(h)) {
            error = traceErrorText(int(GetLastError()));
            CloseHandle(h);
            return nullptr;
        }
        return std::make_unique<FileSink>(h);
    }
    error = "keeps changing";
    return nullptr;
}

std::string traceErrorText(int error) {
    switch (DWORD(error)) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "No space left on device";
        case ERROR_ACCESS_DENIED:
            return "Permission denied";
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
            return "No such file or directory";
        case ERROR_SHARING_VIOLATION:
            return "in use by another program";
        case ERROR_NO_DATA:
        case ERROR_BROKEN_PIPE:
            return "Broken pipe";
        default:
            return "Windows error " + std::to_string(error);
    }
}

void quietTraceThread() {
    // Console events go to a thread of the system's own: nothing to keep off this one.
}

}  // namespace pc
