/*
 * Keeps the port name zero-terminated, cut to nine characters.
 */
#include "serial/serialinterface.h"

#include <cstring>

CSerialInterface::CSerialInterface(char* szCom) {
    std::memset(m_szCom, 0, sizeof m_szCom);
    std::strncpy(m_szCom, szCom, sizeof m_szCom - 1);
}
