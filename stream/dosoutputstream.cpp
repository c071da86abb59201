#include "stream/dosoutputstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/common/file_services.h"

namespace {

ExitRoutine exitRoutine = nullptr;

// The stream whose file a refused port removes when nothing was written to it.
CDosOutputStream* lpLastStream = nullptr;

}  // namespace

void SetExitRoutine(ExitRoutine routine) {
    exitRoutine = routine;
}

void DiscardUnwrittenOutput() {
    CDosOutputStream* lpStream = lpLastStream;
    if (lpStream && lpStream->m_bTaken && !lpStream->m_bEverWritten && lpStream->m_file.isOpen()) {
        lpLastStream = nullptr;
        lpStream->m_bOpen = false;
        lpStream->m_file.remove();
        lpStream->m_file.close();
    }
}

void ReleaseOutput() {
    CDosOutputStream* lpStream = lpLastStream;
    lpLastStream = nullptr;
    if (lpStream) {
        lpStream->m_bOpen = false;
        lpStream->m_file.close();
    }
}

void CDosOutputStream::Fail(const char* szMessage) {
    std::printf("%s", szMessage);
    if (exitRoutine)
        exitRoutine(2);
    // An exit routine must not return; if one does, the run still ends with the stream's status.
    std::exit(2);
}

CDosOutputStream::CDosOutputStream(const char* szName) : COutputStream(szName) {
    // A name that does not fit is refused like one that cannot be created: using the cut name
    // would write somewhere the user did not ask for.
    if (m_bNameTooLong || m_szName[0] == '\0')
        Fail("Nome de arquivo invalido.\r\n");

    // The name is looked at, and an existing file held open, but nothing is changed: the file that
    // was there stays as it was until the transfer begins (Open).
    std::string why;
    if (!m_file.look(m_szName, why)) {
        pc::fileNotice("tavrin: %s: %s", m_szName, why.c_str());
        Fail("Nome de arquivo invalido.\r\n");
    }

    // The test writes all 4 MiB of 0x55 into a temporary file beside the output file, then
    // removes it. They go out in pieces of 64 KiB from one block: a 4 MiB buffer filled for the
    // purpose cost each run as much time again as the writes, and 4 MiB of memory, when many
    // ports are downloaded at once.
    static unsigned char piece[kSpaceTestPiece];
    std::memset(piece, 0x55, sizeof piece);
    bool bFull = false;
    if (!m_file.testRoom(piece, sizeof piece, kSpaceTestBytes, bFull)) {
        if (!bFull)
            pc::fileNotice("tavrin: %s: the space test's temporary file cannot be created beside it",
                           m_szName);
        m_file.close();
        Fail(bFull ? "Sem espaco em disco.\r\n" : "Nome de arquivo invalido.\r\n");
    }
    lpLastStream = this;
}

CDosOutputStream::~CDosOutputStream() {
    if (lpLastStream == this)
        lpLastStream = nullptr;
}

bool CDosOutputStream::Open() {
    if (m_bOpen || (m_bTaken && !m_file.isOpen()))
        return false;  // already open, or the file is gone: the caller is out of order
    // The transfer begins: the name is taken now, a missing file created.
    std::string why;
    if (!m_bTaken && !m_file.take(why)) {
        pc::fileNotice("tavrin: %s: %s", m_szName, why.c_str());
        return false;
    }
    m_bTaken = true;
    if (!m_file.truncate())
        return false;
    m_bOpen = true;
    return true;
}

bool CDosOutputStream::Close() {
    if (!m_bOpen)
        return false;
    m_bOpen = false;
    return m_file.sync();
}

bool CDosOutputStream::Write(unsigned char* lpbyBuffer, int nBufferLength) {
    if (!m_bOpen || nBufferLength < 0)
        return false;
    if (nBufferLength == 0)
        return true;
    m_bEverWritten = true;
    return m_file.write(lpbyBuffer, std::size_t(nBufferLength));
}

void CDosOutputStream::StartWriteback() {
    if (m_bOpen)
        m_file.startWriteback();
}

pc::ReadBack* CDosOutputStream::ReadBackFile() {
    return m_file.isOpen() ? &m_file : nullptr;
}

bool CDosOutputStream::Write(char* lpBuffer) {
    if (!m_bOpen)
        return false;
    std::size_t length = std::strlen(lpBuffer);
    if (length == 0)
        return true;
    m_bEverWritten = true;
    return m_file.write(lpBuffer, length);
}
