/*
 * Builds the frame in place: one index marks the next free byte as it moves past header, command
 * and checksum.
 */
#include "protocol/fiscalcmd.h"

#include <cstring>

CFiscalCmd::CFiscalCmd() : m_nIndex(0) {
    std::memset(m_byBuffer, 0, sizeof m_byBuffer);
}

void CFiscalCmd::Open() {
    m_nIndex = 3;
}

void CFiscalCmd::Append(unsigned char* lpData, int m_nSize) {
    if (m_nSize <= 0)
        return;
    // Filling stops at index 62, which leaves bytes 62 and 63 for the checksum.
    int room = 3 + kMaxCommand - m_nIndex;
    if (m_nSize > room)
        m_nSize = room;
    if (m_nSize <= 0)
        return;
    std::memcpy(m_byBuffer + m_nIndex, lpData, std::size_t(m_nSize));
    m_nIndex = Int16(m_nIndex + m_nSize);
}

void CFiscalCmd::Close() {
    // The index still includes the three header bytes: a 3-byte command leaves it at 6, giving 5.
    WORD wSize = WORD(m_nIndex - 1);
    m_byBuffer[0] = 0x02;
    m_byBuffer[1] = BYTE(wSize & 0xFF);
    m_byBuffer[2] = BYTE(wSize >> 8);
    WORD wCS = 0;
    for (int i = 3; i < m_nIndex; ++i)
        wCS = WORD(wCS + m_byBuffer[i]);
    m_byBuffer[m_nIndex++] = BYTE(wCS & 0xFF);
    m_byBuffer[m_nIndex++] = BYTE(wCS >> 8);
}
