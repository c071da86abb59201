#include "stream/dosoutputstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

ExitRoutine exitRoutine = nullptr;

// The stream whose file the end of the run removes when it was never opened.
CDosOutputStream* lpLastStream = nullptr;

}  // namespace

void SetExitRoutine(ExitRoutine routine) {
    exitRoutine = routine;
}

void DiscardUnopenedOutput() {
    CDosOutputStream* lpStream = lpLastStream;
    lpLastStream = nullptr;
    if (lpStream && !lpStream->m_bEverOpened && lpStream->m_file.isOpen()) {
        lpStream->m_file.remove();
        lpStream->m_file.close();
    }
}

void DiscardUnwrittenOutput() {
    CDosOutputStream* lpStream = lpLastStream;
    if (lpStream && !lpStream->m_bEverWritten && lpStream->m_file.isOpen()) {
        lpLastStream = nullptr;
        lpStream->m_bOpen = false;
        lpStream->m_file.remove();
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

    std::string why;
    if (!m_file.open(m_szName, why)) {
        pc::fileNotice("tavrin: %s: %s", m_szName, why.c_str());
        Fail("Nome de arquivo invalido.\r\n");
    }

    // The test writes all 4 MiB of 0x55, then empties the file again. They go out in pieces of
    // 64 KiB from one block: a 4 MiB buffer filled for the purpose cost each run as much time
    // again as the writes, and 4 MiB of memory, when many ports are downloaded at once.
    static unsigned char piece[kSpaceTestPiece];
    std::memset(piece, 0x55, sizeof piece);
    bool bRoom = true;
    for (unsigned long written = 0; bRoom && written < kSpaceTestBytes; written += sizeof piece)
        bRoom = m_file.write(piece, sizeof piece);
    const bool bEmptied = m_file.truncate();
    if (!bRoom || !bEmptied) {
        // The tested file is gone, as it always was after a failed test.
        m_file.remove();
        m_file.close();
        Fail(bRoom ? "Nome de arquivo invalido.\r\n" : "Sem espaco em disco.\r\n");
    }
    lpLastStream = this;
}

CDosOutputStream::~CDosOutputStream() {
    if (lpLastStream == this)
        lpLastStream = nullptr;
}

bool CDosOutputStream::Open() {
    if (m_bOpen || !m_file.isOpen())
        return false;  // already open, or the file is gone: the caller is out of order
    if (!m_file.truncate())
        return false;
    m_bOpen = true;
    m_bEverOpened = true;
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
