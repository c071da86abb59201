// CRC: the checksums of TAVRIN.
//
// CalcCRC16 (CRC-16/KERMIT: reflected polynomial 0x8408, initial value 0, no final XOR) protects every
// package of a transfer, the 256-byte MFD sectors and the profile file; wherever the system stores or
// sends it, it is written low byte first, so a block followed by its own CRC gives 0. CalcCRC32 is the
// usual CRC-32 (reflected polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF). CalcCS16 is
// a plain 16-bit additive checksum; it is not the checksum of the command frames.
//
// All operations are static, keep nothing between calls and never modify the block. The length is an
// unsigned count of bytes (callers keep blocks within 65535 bytes); a length of 0 gives 0 from each.
#ifndef CRC_H
#define CRC_H

#include "time/types.h"

class CCRC {
  public:
    static WORD CalcCRC16(const void* lpData, unsigned int unSize);
    static WORD CalcCRC16(void* lpData, unsigned int unSize) {
        return CalcCRC16(static_cast<const void*>(lpData), unSize);
    }

    static DWORD CalcCRC32(const void* lpData, unsigned int unSize);
    static DWORD CalcCRC32(void* lpData, unsigned int unSize) {
        return CalcCRC32(static_cast<const void*>(lpData), unSize);
    }

    // The sum of all unSize bytes of the block, each taken as an unsigned value, modulo 65536.
    static WORD CalcCS16(const void* lpData, unsigned int unSize);
    static WORD CalcCS16(void* lpData, unsigned int unSize) {
        return CalcCS16(static_cast<const void*>(lpData), unSize);
    }

    // TRUE when the CRC computed over the block equals the expected value, FALSE otherwise.
    static BOOL CheckCRC16(const void* lpData, unsigned int unSize, WORD wExpected);
    static BOOL CheckCRC32(const void* lpData, unsigned int unSize, DWORD dwExpected);

    // Entry i: i shifted right eight times, each time XORed with the polynomial when a 1 bit fell out.
    static const WORD m_aryunCRC16Table[256];
    static const DWORD m_aryulCRC32Table[256];
};

#endif
