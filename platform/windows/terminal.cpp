// The terminal on stderr on Windows (terminal.h): a console.
//
// A console write can hold its caller up (a console whose window is in selection mode takes
// nothing until the selection ends), so writeStderr() never writes itself: it hands the bytes to
// a writer thread of its own through a bounded buffer, taking what fits, and waits at most waitMs
// for room and for the writer to have put them out. The width is the console window's, read
// from its screen buffer on every call (a console tells no change of size).
//
// The program's bytes are text in the ANSI code page (names as the user gave them); a console
// shows characters in its own code page, the OEM one. So they reach it as the characters they
// are: converted to UTF-16 and written with WriteConsoleW ("C:\\Pasta São" shows as typed). A
// lead byte of a double-byte code page that a write cut from its trail byte waits for the next.
#include "platform/host/terminal.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace pc {

namespace {

constexpr std::size_t kBufferBound = 16384;

HANDLE stderrHandle() {
    return GetStdHandle(STD_ERROR_HANDLE);
}

// The length of the part of `text` that ends on a whole character of the ANSI code page.
std::size_t wholeCharacters(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t step = IsDBCSLeadByte(BYTE(text[i])) ? 2 : 1;
        if (i + step > text.size())
            break;
        i += step;
    }
    return i;
}

// Writes the ANSI text to the console as characters; false when the console takes none.
bool writeConsoleText(HANDLE console, const char* data, std::size_t size) {
    if (size == 0)
        return true;
    const int n = MultiByteToWideChar(CP_ACP, 0, data, int(size), nullptr, 0);
    if (n <= 0)
        return false;
    std::wstring text(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, data, int(size), &text[0], n);
    const wchar_t* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(console, at, DWORD(left), &written, nullptr) || written == 0)
            return false;
        at += written;
        left -= written;
    }
    return true;
}

struct ConsoleWriter {
    std::mutex mutex;
    std::condition_variable wake;     // bytes to write
    std::condition_variable written;  // the writer has put bytes out
    std::string pending;
    bool writing = false;  // the writer holds bytes it has taken from `pending`

    ConsoleWriter() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::string text, carry;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                writing = false;
                written.notify_all();
                wake.wait(lock, [this] { return !pending.empty(); });
                text.swap(pending);
                pending.clear();
                writing = true;
            }
            text.insert(0, carry);
            const std::size_t whole = wholeCharacters(text);
            carry = text.substr(whole);
            // A console gone: what is left is lost, as on a closed terminal.
            writeConsoleText(stderrHandle(), text.data(), whole);
            text.clear();
        }
    }

    std::size_t write(const char* data, std::size_t size, int waitMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        std::unique_lock<std::mutex> lock(mutex);
        std::size_t taken = 0;
        while (taken < size) {
            const std::size_t room = kBufferBound > pending.size() ? kBufferBound - pending.size() : 0;
            const std::size_t n = room < size - taken ? room : size - taken;
            if (n > 0) {
                pending.append(data + taken, n);
                taken += n;
                wake.notify_one();
                continue;
            }
            if (waitMs <= 0 || written.wait_until(lock, until) == std::cv_status::timeout)
                break;
        }
        // What was taken is on the console before the wait runs out, unless the console holds it.
        if (waitMs > 0)
            written.wait_until(lock, until, [this] { return pending.empty() && !writing; });
        return taken;
    }
};

}  // namespace

bool stderrIsTerminal() {
    HANDLE handle = stderrHandle();
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle && GetConsoleMode(handle, &mode) != 0;
}

int stderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(stderrHandle(), &info))
        return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 0;
}

std::size_t writeStderr(const char* data, std::size_t size, int waitMs) {
    static ConsoleWriter* writer = new ConsoleWriter;  // never destroyed: its thread outlives main
    return writer->write(data, size, waitMs);
}

}  // namespace pc
