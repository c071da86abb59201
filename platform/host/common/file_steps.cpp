// The file services' steps that are the same on every host (file_steps.h), and the services
// of files.h that are made of other services only.
#include "platform/host/common/file_steps.h"

#include <cstring>

#include "platform/host/common/file_services.h"
#include "platform/host/common/notice_sink.h"
#include "platform/host/file_faults.h"

namespace pc {

namespace {

NoticeSink g_notices;

}  // namespace

namespace hostfile {

bool seamWrite(HostWrite& file, const void* lpData, std::size_t size) {
    const unsigned char* lpBytes = static_cast<const unsigned char*>(lpData);
    // Half is rounded down: a failing write of 5 bytes still puts 2 in the file, and one of 1 byte
    // puts none.
    if (fileFails()) {
        file.writeAll(lpBytes, size / 2);
        return false;
    }
    return file.writeAll(lpBytes, size);
}

bool seamFlush(HostWrite& file) {
    if (fileFails())
        return false;
    return file.flush();
}

bool seamClose(HostWrite& file) {
    const bool fails = fileFails();
    // The file is closed whatever the seam answered, so no failure leaves it open; the answer only
    // turns the result false.
    const bool ok = file.close();
    return ok && !fails;
}

namespace {

// A new temporary file beside the file; another name is tried when one is taken.
bool createTemporary(HostReplace& host, std::string& temp) {
    // Only a taken name leads to another try. A seam failure or any other refusal gives up at
    // once, and so does the hundredth taken name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = host.tempName();
        if (fileFails())
            return false;
        bool taken = false;
        if (host.create(temp, taken))
            return true;
        if (!taken)
            return false;
    }
    return false;
}

}  // namespace

bool testRoom(HostReplace& host, const void* lpPiece, std::size_t size, std::size_t total, bool& full) {
    full = false;
    std::string temp;
    if (!createTemporary(host, temp))
        return false;
    // Whole pieces are written, so the room tested is `total` rounded up: 10 bytes in pieces of 4
    // write 12. `size` must not be 0, or `written` would never reach `total`.
    for (std::size_t written = 0; !full && written < total; written += size)
        full = !seamWrite(host, lpPiece, size);
    host.close();
    host.discard(temp);
    // False with `full` still false means that no temporary file could be created; false with
    // `full` set means that a write failed.
    return !full;
}

bool replace(HostReplace& host, const void* lpData, std::size_t size) {
    std::string temp;
    if (!createTemporary(host, temp))
        return false;
    bool ok = seamWrite(host, lpData, size);
    ok = ok && seamFlush(host);
    ok = ok && host.finish();
    // The close stands first in the expression so that it runs after a failed step too; the
    // temporary file is then closed before it is moved or discarded.
    ok = seamClose(host) && ok;
    ok = ok && !fileFails() && host.move(temp);
    if (!ok) {
        host.discard(temp);
        return false;
    }
    // The move is done, so the new content is already in place under the file's name. False from
    // here on means only that the move may not be durable, and there is no temporary file left to
    // discard.
    if (fileFails())
        return false;
    return host.flushMove();
}

std::string uniqueName(const std::string& base, unsigned long long entropy, const char* letters) {
    static unsigned long counter = 0;
    // The counter steps on every call, so two calls with the same entropy still start from
    // different values.
    unsigned long long x = entropy ^ (++counter * 0x9E3779B97F4A7C15ULL);
    const std::size_t count = std::strlen(letters);
    std::string name = base + ".";
    for (int i = 0; i < 12; ++i) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDULL;
        x ^= x >> 29;
        name += letters[x % count];
    }
    return name;
}

ReadOutcome readAll(ByteSource& file, std::size_t limit, std::string& data, std::string& why) {
    // The one byte beyond the limit tells a full file from one too large: with a limit of 4, a
    // 4-byte file stops at `got` 4 and is Read, a 5-byte one reaches 5 and is TooLarge, with its
    // first 4 bytes kept.
    data.resize(limit + 1);
    std::size_t got = 0;
    while (got < limit + 1) {
        const long n = file.readSome(&data[got], limit + 1 - got, why);
        if (n < 0) {
            data.clear();
            return ReadOutcome::Failed;
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    if (got > limit) {
        data.resize(limit);
        why = "larger than " + std::to_string(limit) + " bytes";
        return ReadOutcome::TooLarge;
    }
    data.resize(got);
    return ReadOutcome::Read;
}

}  // namespace hostfile

bool OutputFile::open(const char* szName, std::string& why) {
    return look(szName, why) && take(why);
}

bool OutputFile::take(std::string& why) {
    // A file that is already open needs nothing more; otherwise look() must have left the folder
    // open for createNew().
    if (m_file.isOpen())
        return true;
    if (!m_folder.isOpen()) {
        why = "not looked at";
        return false;
    }
    return createNew(why);
}

ReadOutcome readFile(const char* szName, std::size_t limit, std::string& data, std::string& why) {
    data.clear();
    InputFile file;
    const ReadOutcome opened = file.open(szName, why);
    if (opened != ReadOutcome::Read)
        return opened;
    return hostfile::readAll(file, limit, data, why);
}

InputFile::~InputFile() {
    close();
}

bool writeWholeFile(const char* szName, const void* lpData, std::size_t size, std::string& why) {
    OutputFile file;
    if (!file.open(szName, why))
        return false;
    // The first step that fails stops the rest, so nothing is written to a file that could not be
    // emptied.
    bool ok = file.truncate() && file.write(lpData, size) && file.sync();
    if (!ok)
        why = "cannot be written";
    file.close();
    return ok;
}

void setFileNoticeSink(FileNoticeSink sink) {
    g_notices.set(sink);
}

void fileNotice(const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_notices.send(format, args);
    va_end(args);
}

}  // namespace pc
