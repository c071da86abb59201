// The package transfer (Download, Reply, StorePackage) against scripted packages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/dwprot.h"
#include "support/protocol_fixture.h"

namespace {

using test::Bytes;
using test::Package;
using test::ScriptedSerial;

std::vector<std::string> progressTexts;
void RecordProgress(char* szProgress) {
    progressTexts.push_back(szProgress);
}

class Transfer : public test::ProtocolFixture {
  protected:
    Transfer() {
        progressTexts.clear();
        SetProgressHook(RecordProgress);
    }
    ~Transfer() override { SetProgressHook(nullptr); }

    // Packages delivered one after another as soon as the previous one is answered.
    void Script(std::vector<Bytes> packages) {
        ScriptedSerial::Transfer t;
        for (Bytes& p : packages)
            t.push_back({p, 0});
        serial.transfers.push_back(t);
    }
    static Bytes Full(unsigned char fill) { return Bytes(4096, fill); }
    static Bytes Ack(unsigned char next) {
        Bytes r = {0x02, next, 0x06};
        WORD crc = CCRC::CalcCRC16(r.data(), 3);
        r.push_back(crc & 0xFF);
        r.push_back(crc >> 8);
        return r;
    }
};

TEST_F(Transfer, WireExamples) {
    EXPECT_EQ(Package(0, {0x41, 0x42, 0x43}), (Bytes{0x02, 0x00, 0x03, 0x00, 0x41, 0x42, 0x43, 0x94, 0x73}));
    // A refusal before any package was accepted carries sequence 0.
    Script({Package(0, {0x41, 0x42, 0x43}, true), Package(0, {0x41, 0x42, 0x43})});
    EXPECT_EQ(protocol.Download(true, true), 0);
    std::vector<Bytes> expected = {{0x02, 0x00, 0x15, 0x94, 0xF2}, {0x02, 0x01, 0x06, 0x56, 0xC9}};
    EXPECT_EQ(serial.Replies(), expected);
}

TEST_F(Transfer, StoresEveryPackageButTheOpeningOne) {
    Script({Package(0, Full('H')), Package(1, Full('a')), Package(2, {'b', 'c'})});
    pc::Micros t0 = machine.now();
    EXPECT_EQ(protocol.Download(true, true), 0);
    Bytes expected = Full('a');
    expected.push_back('b');
    expected.push_back('c');
    EXPECT_EQ(stream.data, expected);
    // Once, as the closing wait begins: everything is written by then.
    EXPECT_EQ(stream.writebacks, std::vector<std::size_t>{expected.size()});
    EXPECT_FALSE(stream.open);
    EXPECT_FALSE(serial.open);
    EXPECT_EQ(serial.Replies(), (std::vector<Bytes>{Ack(1), Ack(2), Ack(3)}));
    // The transfer ends only after six quiet seconds behind the short package.
    EXPECT_GT(ElapsedMs(t0), 6000);
    EXPECT_LT(ElapsedMs(t0), 6200);
    EXPECT_EQ(serial.calls.front(), "Open 115");
}

TEST_F(Transfer, SingleShortOpeningPackageStoresNothing) {
    Script({Package(0, {'x'})});
    EXPECT_EQ(protocol.Download(true, true), 0);
    EXPECT_TRUE(stream.data.empty());
    EXPECT_EQ(stream.closes, 1);
}

TEST_F(Transfer, ExactMultipleWaitsForTheEmptyLastPackage) {
    // Two full packages and nothing after them: still receiving when the silence limit ends it.
    Script({Package(0, Full('H')), Package(1, Full('a'))});
    pc::Micros t0 = machine.now();
    EXPECT_EQ(protocol.Download(true, true), 1);
    EXPECT_GT(ElapsedMs(t0), 180000);
    EXPECT_LT(ElapsedMs(t0), 180200);
    EXPECT_EQ(stream.data, Full('a'));  // what arrived is kept
    EXPECT_FALSE(stream.open);
    EXPECT_FALSE(serial.open);

    // With the SIZE 0 package the same data is a finished transfer.
    Script({Package(0, Full('H')), Package(1, Full('a')), Package(2, {})});
    EXPECT_EQ(protocol.Download(true, true), 0);
    EXPECT_EQ(stream.data, Full('a'));
}

TEST_F(Transfer, RepeatedPackageIsAcknowledgedAgainNotStoredAgain) {
    Script({Package(0, Full('H')), Package(1, Full('a')), Package(1, Full('a')), Package(2, {'z'})});
    EXPECT_EQ(protocol.Download(true, true), 0);
    EXPECT_EQ(serial.Replies(), (std::vector<Bytes>{Ack(1), Ack(2), Ack(2), Ack(3)}));
    EXPECT_EQ(stream.data.size(), 4097u);
}

TEST_F(Transfer, SequenceJumpFailsWithoutReply) {
    Script({Package(0, Full('H')), Package(1, Full('a')), Package(3, Full('b'))});
    EXPECT_EQ(protocol.Download(true, false), 1);  // the stream is closed even so
    EXPECT_EQ(serial.Replies(), (std::vector<Bytes>{Ack(1), Ack(2)}));
    EXPECT_EQ(stream.data, Full('a'));
    EXPECT_FALSE(stream.open);
    EXPECT_EQ(serial.calls.back(), "Close");
}

TEST_F(Transfer, OversizedPackageIsDroppedAndSilenceLimitKeepsRunning) {
    Bytes oversized = Package(1, Full('a'));
    oversized[2] = 0x01;
    oversized[3] = 0x10;  // 4097
    ScriptedSerial::Transfer t = {{Package(0, Full('H')), 0}, {oversized, 100000}};
    serial.transfers.push_back(t);
    pc::Micros t0 = machine.now();
    EXPECT_EQ(protocol.Download(true, true), 1);
    EXPECT_EQ(serial.Replies().size(), 1u);
    // 180 s from the opening package, not from the dropped one at 100 s.
    EXPECT_LT(ElapsedMs(t0), 181000);
}

TEST_F(Transfer, SilenceLimitRunsFromTheLatestPackage) {
    // 170 s between packages, 340 s in all: never 180 s without one.
    ScriptedSerial::Transfer t = {
        {Package(0, Full('H')), 0}, {Package(1, Full('a')), 170000}, {Package(2, {'e'}), 170000}};
    serial.transfers.push_back(t);
    EXPECT_EQ(protocol.Download(true, true), 0);
    EXPECT_EQ(stream.data.size(), 4097u);
}

TEST_F(Transfer, CrcErrorIsRefusedAndRestartsTheSilenceLimit) {
    ScriptedSerial::Transfer t = {{Package(0, Full('H')), 0},
                                  {Package(1, Full('a'), true), 170000},
                                  {Package(1, Full('a')), 170000},
                                  {Package(2, {'e'}), 0}};
    serial.transfers.push_back(t);
    EXPECT_EQ(protocol.Download(true, true), 0);
    Bytes nak = {0x02, 0x00, 0x15};
    WORD crc = CCRC::CalcCRC16(nak.data(), 3);
    nak.push_back(crc & 0xFF);
    nak.push_back(crc >> 8);
    EXPECT_EQ(serial.Replies(), (std::vector<Bytes>{Ack(1), nak, Ack(2), Ack(3)}));
    EXPECT_EQ(stream.data.size(), 4097u);
}

TEST_F(Transfer, SequenceWrapsInsideOneTransfer) {
    // Packages 0..255, 255 again (its acknowledge was lost: a repetition, though 0 is expected),
    // then 0 again (stored: it is not the opening one), then a short one.
    std::vector<Bytes> packages;
    for (int i = 0; i < 256; ++i)
        packages.push_back(Package(BYTE(i), Full(BYTE(i == 0xFE ? 0x7F : i))));  // 0xFE is the marker
    packages.push_back(packages.back());
    packages.push_back(Package(0, Full(0xAA)));
    packages.push_back(Package(1, {0xBB}));
    Script(packages);
    EXPECT_EQ(protocol.Download(true, true), 0);
    ASSERT_EQ(stream.data.size(), 256u * 4096 + 1);
    EXPECT_EQ(stream.data[0], 1);
    EXPECT_EQ(stream.data[254 * 4096], 255);
    EXPECT_EQ(stream.data[255 * 4096], 0xAA);
    ASSERT_EQ(serial.Replies().size(), 259u);
    EXPECT_EQ(serial.Replies()[255], Ack(0));
    EXPECT_EQ(serial.Replies()[256], Ack(0));
}

TEST_F(Transfer, RepeatedShortPackageRestartsTheClosingWait) {
    // The short package, then twice again (lost acknowledges), 5 s apart: each is answered, and
    // the transfer ends six seconds after the last one, not after the first.
    ScriptedSerial::Transfer t = {{Package(0, Full('H')), 0},
                                  {Package(1, {'z'}), 0},
                                  {Package(1, {'z'}), 5000},
                                  {Package(1, {'z'}), 5000}};
    serial.transfers.push_back(t);
    pc::Micros t0 = machine.now();
    EXPECT_EQ(protocol.Download(true, true), 0);
    EXPECT_EQ(serial.Replies(), (std::vector<Bytes>{Ack(1), Ack(2), Ack(2), Ack(2)}));
    EXPECT_GT(ElapsedMs(t0), 16000);
    EXPECT_LT(ElapsedMs(t0), 16200);
    EXPECT_EQ(stream.data, Bytes{'z'});
}

TEST_F(Transfer, RunLengthCodeSplitAcrossPackages) {
    // FE 00 2B | 01 30: 300 bytes of 0x30, the code cut between packages 1 and 2.
    Bytes first = Full('a');
    first.resize(4093);
    first.insert(first.end(), {0xFE, 0x00, 0x2B});
    Script({Package(0, Full('H')), Package(1, first), Package(2, {0x01, 0x30})});
    EXPECT_EQ(protocol.Download(true, true), 0);
    Bytes expected(4093, 'a');
    expected.insert(expected.end(), 300, 0x30);
    EXPECT_EQ(stream.data, expected);
}

TEST_F(Transfer, LargeExpansionIsWrittenInPiecesWithProgress) {
    // FE FF 41 is 256 bytes from a 3-byte package: pieces of at most 6 bytes.
    Script({Package(0, Full('H')), Package(1, {0xFE, 0xFF, 0x41})});
    // The closing wait after the last package is told to the front end, which the pieces are not.
    static int nWaits;
    nWaits = 0;
    SetClosingWaitHook([] { ++nWaits; });
    EXPECT_EQ(protocol.Download(true, true), 0);
    SetClosingWaitHook(nullptr);
    EXPECT_GT(nWaits, 0);
    EXPECT_EQ(stream.data, Bytes(256, 0x41));
    ASSERT_EQ(progressTexts.size(), 43u);  // 6 + 41 * 6 + 4 bytes
    EXPECT_EQ(progressTexts.front(), "6 bytes recebidos...");
    EXPECT_EQ(progressTexts.back(), "256 bytes recebidos...");
}

TEST_F(Transfer, StreamAndPortFailures) {
    // The stream cannot be opened: 2, before the port is touched.
    stream.failOpen = true;
    EXPECT_EQ(protocol.Download(true, true), 2);
    EXPECT_TRUE(serial.calls.empty());

    // The port cannot be opened: 1, and the stream is closed again.
    stream.failOpen = false;
    serial.failOpenData = true;
    EXPECT_EQ(protocol.Download(true, true), 1);
    EXPECT_FALSE(stream.open);

    // The acknowledge cannot be sent: 1.
    serial.failOpenData = false;
    serial.failSendAfter = 1;
    Script({Package(0, Full('H')), Package(1, Full('a')), Package(2, {'z'})});
    EXPECT_EQ(protocol.Download(true, true), 1);
    EXPECT_FALSE(stream.open);
    EXPECT_FALSE(serial.open);
}

TEST_F(Transfer, DataThatCannotBeWrittenFailsTheTransfer) {
    stream.writeLimit = 5000;
    Script({Package(0, Full('H')), Package(1, Full('a')), Package(2, Full('b')), Package(3, {'z'})});
    EXPECT_EQ(protocol.Download(true, true), 1);
    EXPECT_EQ(stream.data, Full('a'));  // what was written is kept
    EXPECT_FALSE(stream.open);
    EXPECT_FALSE(serial.open);

    // A close that cannot flush the last bytes is a failed transfer too.
    stream.writeLimit = -1;
    stream.failClose = true;
    Script({Package(0, Full('H')), Package(1, {'z'})});
    EXPECT_EQ(protocol.Download(true, true), 1);
}

TEST_F(Transfer, TwoTransfersIntoOneStream) {
    Script({Package(0, Full('H')), Package(1, {0xFE, 0x03})});  // a run code left open
    Script({Package(0, Full('H')), Package(1, {0x41, 'z'})});
    EXPECT_EQ(protocol.Download(true, false), 0);
    EXPECT_TRUE(stream.open);
    EXPECT_EQ(protocol.Download(false, true), 0);
    EXPECT_FALSE(stream.open);
    EXPECT_EQ(stream.opens, 1);
    // The decoder state carries over from the first transfer to the second.
    EXPECT_EQ(stream.data, (Bytes{0x41, 0x41, 0x41, 0x41, 'z'}));
    EXPECT_EQ(progressTexts.back(), "5 bytes recebidos...");
}

TEST(StoreCompressed, WritesPackageDataAsReceived) {
    pc::Machine machine(pc::ClockKind::Virtual);
    pc::install(&machine);
    test::ScriptedSerial serial(machine);
    test::MemoryStream stream;
    CDwProtocol protocol(&serial, &stream, true);
    ScriptedSerial::Transfer t = {{Package(0, Bytes(4096, 'H')), 0}, {Package(1, {0xFE, 0x05, 0x41}), 0}};
    serial.transfers.push_back(t);
    EXPECT_EQ(protocol.Download(true, true), 0);
    EXPECT_EQ(stream.data, (Bytes{0xFE, 0x05, 0x41}));
    pc::install(nullptr);
}

}  // namespace
