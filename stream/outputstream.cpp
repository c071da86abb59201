/*
 * Keeps a terminated copy of the stream's name; a null name becomes empty, which
 * CDosOutputStream's constructor refuses.
 */
#include "stream/outputstream.h"

#include <cstring>

COutputStream::COutputStream(const char* szName) : m_bNameTooLong(false) {
    std::size_t length = szName ? std::strlen(szName) : 0;
    if (length >= sizeof m_szName) {
        length = sizeof m_szName - 1;
        m_bNameTooLong = true;
    }
    if (length > 0)
        std::memcpy(m_szName, szName, length);
    m_szName[length] = '\0';
}
