#include "stream/dosoutputstream.h"

#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/dosfile.h"

namespace {

ExitRoutine exitRoutine = nullptr;

}  // namespace

void SetExitRoutine(ExitRoutine routine) {
    exitRoutine = routine;
}

void CDosOutputStream::Fail(const char* szMessage) {
    std::printf("%s", szMessage);
    if (exitRoutine)
        exitRoutine(2);
    // An exit routine must not return; if one does, the run still ends with the stream's status.
    std::exit(2);
}

CDosOutputStream::CDosOutputStream(const char* szName) : COutputStream(szName), m_lpFile(nullptr) {
    // A name that does not fit is refused like one that cannot be created: using the cut name
    // would write somewhere the user did not ask for.
    if (m_bNameTooLong || m_szName[0] == '\0')
        Fail("Nome de arquivo invalido.\r\n");

    // Only a regular file may be tested: the test would remove a device node, and would block on a
    // FIFO.
    struct stat named;
    if (stat(m_szName, &named) == 0 && !S_ISREG(named.st_mode))
        Fail("Nome de arquivo invalido.\r\n");

    std::FILE* lpFile = pc::fileOpen(m_szName, "wb+");
    if (!lpFile)
        Fail("Nome de arquivo invalido.\r\n");

    // A symbolic link stands for the file it leads to (which the open has just created if it was
    // missing): the test removes that file, and the link stays for Open to create it again.
    char szRemove[PATH_MAX];
    struct stat link;
    if (lstat(m_szName, &link) != 0 || !S_ISLNK(link.st_mode) || !realpath(m_szName, szRemove))
        std::strcpy(szRemove, m_szName);

    // The test writes all 4 MiB in one call, from a buffer that really holds them.
    const std::size_t total = kSpaceTestBlock * kSpaceTestBlocks;
    std::unique_ptr<unsigned char[]> bufAux(new (std::nothrow) unsigned char[total]);
    bool bRoom = false;
    if (bufAux) {
        std::memset(bufAux.get(), 0x55, total);
        bRoom = pc::fileWrite(bufAux.get(), kSpaceTestBlock, kSpaceTestBlocks, lpFile) == kSpaceTestBlocks;
    }
    bufAux.reset();
    // What is still buffered only reaches the disk when the file is closed: a failed close is a
    // failed test too.
    if (pc::fileClose(lpFile) != 0)
        bRoom = false;
    std::remove(szRemove);
    if (!bRoom)
        Fail("Sem espaco em disco.\r\n");
}

bool CDosOutputStream::Open() {
    if (m_lpFile)
        return false;  // already open: the caller is out of order
    m_lpFile = pc::fileOpen(m_szName, "wb+");
    return m_lpFile != nullptr;
}

bool CDosOutputStream::Close() {
    if (!m_lpFile)
        return false;
    bool bOk = pc::fileFlush(m_lpFile) == 0;
    bOk = std::ferror(m_lpFile) == 0 && bOk;
    bOk = pc::fileClose(m_lpFile) == 0 && bOk;
    m_lpFile = nullptr;
    return bOk;
}

bool CDosOutputStream::Write(unsigned char* lpbyBuffer, int nBufferLength) {
    if (!m_lpFile || nBufferLength < 0)
        return false;
    if (nBufferLength == 0)
        return true;
    return pc::fileWrite(lpbyBuffer, 1, std::size_t(nBufferLength), m_lpFile) == std::size_t(nBufferLength);
}

bool CDosOutputStream::Write(char* lpBuffer) {
    if (!m_lpFile)
        return false;
    std::size_t length = std::strlen(lpBuffer);
    if (length == 0)
        return true;
    return pc::fileWrite(lpBuffer, 1, length, m_lpFile) == length;
}
