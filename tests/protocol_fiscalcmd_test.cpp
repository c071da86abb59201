/*
 * Checks the frame that CFiscalCmd builds through Open, one or more Append calls and Close: 0x02,
 * a 16-bit length, the command bytes and their 16-bit sum, both numbers low byte first.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol/fiscalcmd.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes Frame(Bytes command) {
    CFiscalCmd cmd;
    cmd.Open();
    cmd.Append(command.data(), int(command.size()));
    cmd.Close();
    return Bytes(cmd.GetFiscalCmd(), cmd.GetFiscalCmd() + cmd.GetSize());
}

TEST(FiscalCmd, FramesCommandWithLengthAndAdditiveChecksum) {
    EXPECT_EQ(Frame({0x1B, 0x13}), (Bytes{0x02, 0x04, 0x00, 0x1B, 0x13, 0x2E, 0x00}));
    // An empty command still has length 2, because the length counts the checksum bytes.
    EXPECT_EQ(Frame({}), (Bytes{0x02, 0x02, 0x00, 0x00, 0x00}));
    // The checksum is a 16-bit sum: 0xFF * 3 carries into the high byte.
    EXPECT_EQ(Frame({0xFF, 0xFF, 0xFF}), (Bytes{0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFD, 0x02}));
}

TEST(FiscalCmd, AppendsInPiecesAsOneCommand) {
    CFiscalCmd cmd;
    cmd.Open();
    unsigned char a[] = {0x1B};
    unsigned char b[] = {'a', 'F'};
    cmd.Append(a, 1);
    cmd.Append(b, 2);
    cmd.Close();
    EXPECT_EQ(Bytes(cmd.GetFiscalCmd(), cmd.GetFiscalCmd() + cmd.GetSize()), Frame({0x1B, 'a', 'F'}));
}

TEST(FiscalCmd, LongestCommandFillsTheBufferAndNoMore) {
    Bytes command(59);
    unsigned sum = 0;
    for (int i = 0; i < 59; ++i)
        sum += command[i] = static_cast<unsigned char>(i + 200);
    Bytes frame = Frame(command);
    // 1 + 2 + 59 + 2 = 64 bytes; the length field holds 59 + 2 = 0x3D.
    ASSERT_EQ(frame.size(), 64u);
    EXPECT_EQ(frame[1], 0x3D);
    EXPECT_EQ(frame[2], 0x00);
    EXPECT_EQ(frame[62], sum & 0xFF);
    EXPECT_EQ(frame[63], (sum >> 8) & 0xFF);

    // A longer command is cut at 59 bytes instead of running over the buffer.
    Bytes tooLong = command;
    tooLong.push_back(0x99);
    // Equal frames mean the sixtieth byte is left out of the length and the checksum as well.
    EXPECT_EQ(Frame(tooLong), frame);
}

}  // namespace
