// Checksums: known values of the two CRCs, the tables against their generating rule, and the
// properties the package and sector checks rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/crc.h"

namespace {

// Entry i of a reflected CRC table, computed bit by bit.
template <typename T>
T ReflectedEntry(unsigned int i, T poly) {
    T c = static_cast<T>(i);
    // Each step shifts out the low bit and XORs in poly when that bit was set. For i = 1 and poly
    // 0x8408, c goes 0x8408, 0x4204, 0x2102, 0x1081, 0x8C48, 0x4624, 0x2312, 0x1189.
    for (int bit = 0; bit < 8; ++bit) {
        c = (c & 1) ? static_cast<T>((c >> 1) ^ poly) : static_cast<T>(c >> 1);
    }
    return c;
}

TEST(Crc, TablesFollowTheirRule) {
    // Literal entries catch a mistake shared by the table and ReflectedEntry. Entry 3 is entry 1
    // XOR entry 2: 0x1189 ^ 0x2312 = 0x329B.
    EXPECT_EQ(CCRC::m_aryunCRC16Table[1], 0x1189);
    EXPECT_EQ(CCRC::m_aryunCRC16Table[2], 0x2312);
    EXPECT_EQ(CCRC::m_aryunCRC16Table[3], 0x329B);
    for (unsigned int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(CCRC::m_aryunCRC16Table[i], ReflectedEntry<WORD>(i, 0x8408));
        EXPECT_EQ(CCRC::m_aryulCRC32Table[i], ReflectedEntry<DWORD>(i, 0xEDB88320u));
    }
}

TEST(Crc, KnownValues) {
    struct Case {
        const char* text;
        WORD crc16;
        DWORD crc32;
        WORD cs16;
    };
    // The digits 0x31 to 0x39 average 0x35, so their plain sum is 9 * 0x35 = 0x01DD.
    const Case cases[] = {
        {"", 0x0000, 0x00000000u, 0},
        {"abc", 0x58E9, 0x352441C2u, 0x61 + 0x62 + 0x63},
        {"123456789", 0x2189, 0xCBF43926u, 0x01DD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const unsigned int n = static_cast<unsigned int>(std::strlen(c.text));
        EXPECT_EQ(CCRC::CalcCRC16(c.text, n), c.crc16);
        EXPECT_EQ(CCRC::CalcCRC32(c.text, n), c.crc32);
        EXPECT_EQ(CCRC::CalcCS16(c.text, n), c.cs16);
        EXPECT_EQ(CCRC::CheckCRC16(c.text, n, c.crc16), TRUE);
        EXPECT_EQ(CCRC::CheckCRC16(c.text, n, static_cast<WORD>(c.crc16 ^ 0x0100)), FALSE);
        EXPECT_EQ(CCRC::CheckCRC32(c.text, n, c.crc32), TRUE);
        EXPECT_EQ(CCRC::CheckCRC32(c.text, n, c.crc32 ^ 0x80000000u), FALSE);
    }
}

TEST(Crc, BlockFollowedByItsCrcLowByteFirstGivesZero) {
    std::mt19937 rng(7);
    // The largest size plus its two CRC bytes makes 65535, the most a 16-bit count can hold.
    for (unsigned int size : {1u, 3u, 254u, 4100u, 65533u}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> block(size + 2);
        for (unsigned int i = 0; i < size; ++i) {
            block[i] = static_cast<unsigned char>(rng());
        }
        const WORD crc = CCRC::CalcCRC16(block.data(), size);
        // The low byte must come first: a reflected CRC XORs each input byte into its low end, so
        // both halves cancel in turn. A CRC of 0x58E9 is stored as E9 58.
        block[size] = static_cast<unsigned char>(crc & 0xFF);
        block[size + 1] = static_cast<unsigned char>(crc >> 8);
        EXPECT_EQ(CCRC::CalcCRC16(block.data(), size + 2), 0);

        // Any single flipped bit is caught.
        block[size / 2] ^= 0x10;
        // For size 1 the index is 0, so the flip hits the data, not the stored CRC.
        EXPECT_NE(CCRC::CalcCRC16(block.data(), size + 2), 0);
    }
}

TEST(Crc, ChecksumWrapsAtSixteenBitsAndDoesNotTouchTheBlock) {
    std::vector<unsigned char> block(65535, 0xFF);
    const std::vector<unsigned char> copy = block;
    // The full sum is 0xFEFF01, of which 0xFF01 remains.
    EXPECT_EQ(CCRC::CalcCS16(block.data(), 65535), static_cast<WORD>(65535u * 0xFF));
    // The results are dropped; these calls matter only for the comparison with copy below.
    CCRC::CalcCRC16(block.data(), 65535);
    CCRC::CalcCRC32(block.data(), 65535);
    EXPECT_EQ(block, copy);
}

}  // namespace
