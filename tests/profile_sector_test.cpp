// The MFD sector view and the profile entry: header fields as the bytes carry them, the entry's
// 13-byte form and its text columns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/crc.h"
#include "profile/profiler.h"

namespace {

// Takes the ten header bytes as a reference to an array, so sizeof(header) is 10 and the copy
// fills bytes 1 to 10 exactly; a plain pointer parameter would make it the size of a pointer.
Sector MakeSector(BYTE type, const BYTE (&header)[10]) {
    Sector sector;
    std::memset(&sector, 0, sizeof(sector));
    sector.m_buffer[0] = type;
    std::memcpy(&sector.m_buffer[1], header, sizeof(header));
    // Bytes 11 to 253 get a varying pattern cut to eight bits, for example 77 at byte 11 and 235
    // at byte 253, so a getter that read past the header would pick up nonzero data.
    for (int i = 11; i < 254; ++i) {
        sector.m_buffer[i] = static_cast<BYTE>(i * 7);
    }
    // Must come last: the CRC covers the type, header and filler, and any later change to m_buffer
    // makes IsOk() fail.
    sector.m_crc = CCRC::CalcCRC16(sector.m_buffer, sizeof(sector.m_buffer));
    return sector;
}

struct HeaderCase {
    const char* what;
    BYTE bytes[10];  // sector bytes 1..10
    DWORD coo;
    DWORD seconds;
    BYTE user;
};

TEST(SectorTest, HeaderFieldsComeFromTheirBits) {
    // In the worked example the seconds' low bytes are 28 B9 36. The top byte is 0x21 shifted left
    // once, plus bit 7 of 0x03, which gives 0x42 and so 0x4236B928. The user is the low seven bits
    // of 0x03 shifted left once, plus bit 7 of 0x80: 6 + 1 = 7.
    const HeaderCase cases[] = {
        {"worked example",
         {0x39, 0x30, 0x00, 0x00, 0x28, 0xB9, 0x36, 0x21, 0x03, 0x80},
         12345,
         0x4236B928,
         7},
        {"bit 7 of byte 8 dropped, bit 7 of byte 9 is bit 24",
         {0, 0, 0, 0, 0x00, 0x00, 0x00, 0x80, 0x80, 0x00},
         0,
         0x01000000,
         0},
        {"user 255 from 7F 80", {0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0x80}, 0, 0, 255},
        {"all date bits set", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 0x00}, 0, 0xFFFFFFFF, 0},
        {"COO read unsigned, little-endian", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, 0xFFFFFFFF, 0, 0},
        {"COO byte order", {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0}, 0x04030201, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        Sector sector = MakeSector(3, c.bytes);
        EXPECT_EQ(sector.GetType(), 3);
        EXPECT_EQ(sector.GetCOO(), c.coo);
        EXPECT_EQ(sector.GetData().GetSec(), c.seconds);
        EXPECT_EQ(sector.GetUser(), c.user);
    }
}

TEST(SectorTest, DateAsText) {
    // Nineteen characters of date and time plus the terminating zero.
    char text[20];
    Sector example = MakeSector(3, {0x39, 0x30, 0x00, 0x00, 0x28, 0xB9, 0x36, 0x21, 0x03, 0x80});
    EXPECT_STREQ(example.GetData(text), "15/03/2005 10:30:00");
    Sector zero = MakeSector(1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // GetData returns the caller's own buffer, which is why the next check can read text directly.
    EXPECT_EQ(zero.GetData(text), text);
    EXPECT_STREQ(text, "01/01/1970 00:00:00");
}

TEST(SectorTest, CrcCoversBytes0To253AndFieldsStillRead) {
    Sector sector = MakeSector(3, {0x39, 0x30, 0x00, 0x00, 0x28, 0xB9, 0x36, 0x21, 0x03, 0x80});
    EXPECT_TRUE(sector.IsOk());

    Sector badCrc = sector;
    // Only the stored CRC changes here, so the header getters must give the same values although
    // IsOk() is false.
    badCrc.m_crc ^= 0x0100;
    EXPECT_FALSE(badCrc.IsOk());
    EXPECT_EQ(badCrc.GetCOO(), 12345u);
    EXPECT_EQ(badCrc.GetUser(), 7);

    Sector badContent = sector;
    // Byte 253 is the last one under the CRC; a range one byte short would miss this flip.
    badContent.m_buffer[253] ^= 0x01;
    EXPECT_FALSE(badContent.IsOk());

    // The CRC is stored low byte first at bytes 254 and 255.
    const BYTE* raw = reinterpret_cast<const BYTE*>(&sector);
    EXPECT_EQ(raw[254] | raw[255] << 8, CCRC::CalcCRC16(raw, 254));
}

TEST(StartSectorInfoTest, NewEntryIsZero) {
    StartSectorInfo entry;
    // Looking at the raw bytes covers the whole object, beyond what the four getters return.
    const BYTE* raw = reinterpret_cast<const BYTE*>(&entry);
    for (size_t i = 0; i < sizeof(entry); ++i) {
        EXPECT_EQ(raw[i], 0) << "byte " << i;
    }
    EXPECT_EQ(entry.GetAddress(), 0u);
    EXPECT_EQ(entry.GetCOO(), 0u);
    EXPECT_EQ(entry.GetData().GetSec(), 0u);
    EXPECT_EQ(entry.GetUser(), 0);
}

TEST(StartSectorInfoTest, ThirteenBytesInFileOrder) {
    StartSectorInfo entry;
    // The address, COO and seconds each have differing bytes, so a swapped field or a reversed
    // byte order breaks the comparison.
    entry.Init(0x00012300, 0x0A0B0C0D, AbsoluteTimeRtc(0x4236B928), 0xFE);
    const BYTE expected[13] = {0x00, 0x23, 0x01, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0x28, 0xB9, 0x36, 0x42, 0xFE};
    EXPECT_EQ(std::memcmp(&entry, expected, sizeof(expected)), 0);
    EXPECT_EQ(entry.GetAddress(), 0x00012300u);
    EXPECT_EQ(entry.GetCOO(), 0x0A0B0C0Du);
    EXPECT_EQ(entry.GetData().GetSec(), 0x4236B928u);
    EXPECT_EQ(entry.GetUser(), 0xFE);
}

TEST(StartSectorInfoTest, ColumnTexts) {
    struct Case {
        DWORD address, coo;
        const char* addressText;
        const char* cooText;
    };
    // The COO is padded with zeros to six characters, sign included, so -1 gives "-00001"; longer
    // numbers are not cut.
    const Case cases[] = {
        {0x00000000, 1, "00000000", "000001"},
        {0x00002300, 12345, "00002300", "012345"},
        {0xABCDEF00, 1234567, "ABCDEF00", "1234567"},
        // The COO is printed as a signed 32-bit number.
        {0xFFFFFF00, 0xFFFFFFFF, "FFFFFF00", "-00001"},
        {0x00000100, 0x80000000, "00000100", "-2147483648"},
    };
    for (const Case& c : cases) {
        StartSectorInfo entry;
        entry.Init(c.address, c.coo, AbsoluteTimeRtc(1110882600), 1);
        char address[9];
        // Room for the longest COO, "-2147483648": eleven characters and the terminating zero.
        char coo[12];
        char data[20];
        EXPECT_STREQ(entry.GetAddress(address), c.addressText);
        EXPECT_STREQ(entry.GetCOO(coo), c.cooText);
        EXPECT_STREQ(entry.GetData(data), "15/03/2005 10:30:00");
    }
}

}  // namespace
