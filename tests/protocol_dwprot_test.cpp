// Commands, queries and download commands of the protocol object against a scripted line.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "protocol/dwprot.h"
#include "support/protocol_fixture.h"

namespace {

using test::Bytes;
using test::ScriptedSerial;

// Command tests queue replies in serial.answers and packages in serial.transfers, call the
// protocol object, then check its result against the frames and port calls the line recorded.
class Commands : public test::ProtocolFixture {
  protected:
    bool Send(Bytes cmd) { return protocol.SendCommand(cmd.data(), int(cmd.size())); }
    // Builds an expected command as it stands before framing: 0x1B, then the characters of the
    // text without a terminator. "aF" gives 1B 61 46.
    static Bytes Payload(const std::string& text) {
        Bytes b(1, 0x1B);
        for (char c : text)
            b.push_back(static_cast<unsigned char>(c));
        return b;
    }
    // A transfer that the protocol accepts at once: one short opening package.
    static ScriptedSerial::Transfer Empty() { return {{test::Package(0, {0x41}), 0}}; }
};

TEST_F(Commands, AnswerDecidesTheCommandResult) {
    // The first byte must be 0x06 and bit 0 of the last byte must be clear. 0x15 refuses even when
    // that bit is clear, and the middle byte has no say.
    struct Case {
        Bytes answer;
        bool accepted;
    } cases[] = {
        {{0x06, 0x00, 0x00}, true},  {{0x06, 0xFF, 0xFE}, true},  // only bit 0 of byte 3 refuses
        {{0x06, 0x00, 0x01}, false}, {{0x06, 0xFF, 0xFF}, false}, {{0x15, 0x00, 0x00}, false},
    };
    for (const Case& c : cases) {
        serial.answers = {c.answer};
        // The call log restarts for each case, but serial.sent keeps growing, so sent[0] below is
        // still the frame of the first case.
        serial.calls.clear();
        EXPECT_EQ(Send({0x1B, 0x13}), c.accepted) << int(c.answer[0]) << " " << int(c.answer[2]);
        EXPECT_EQ(serial.calls, (std::vector<std::string>{"Open 9600", "Send", "Close"}));
    }
    // The length 0x0004, low byte first, counts the two command bytes and the two checksum bytes.
    // The checksum is 0x1B + 0x13 = 0x2E.
    EXPECT_EQ(serial.sent[0], (Bytes{0x02, 0x04, 0x00, 0x1B, 0x13, 0x2E, 0x00}));
}

TEST_F(Commands, TwoAnswerBytesFailAfterTheThirdWait) {
    serial.answers = {{0x06, 0x00}};
    pc::Micros t0 = machine.now();
    EXPECT_FALSE(Send({0x1B, 0x13}));
    // An incomplete answer is not rejected early: the full wait of about 3 s runs out first, and
    // the port is closed afterwards.
    EXPECT_GE(ElapsedMs(t0), 3000);
    EXPECT_LT(ElapsedMs(t0), 3100);
    EXPECT_FALSE(serial.open);
}

TEST_F(Commands, FailedSendClosesThePort) {
    // No answer is queued because the very first send fails. Close must still follow, or the port
    // would stay open for the next command.
    serial.failSendAfter = 0;
    EXPECT_FALSE(Send({0x1B, 0x13}));
    EXPECT_EQ(serial.calls, (std::vector<std::string>{"Open 9600", "Send", "Close"}));
}

TEST_F(Commands, TimedFormWantsThreeBytesWhateverTheyHold) {
    Bytes cmd = {0x1B, 0x13};
    serial.answers = {{0x15, 0x00, 0x01}, {0x06, 0x00}};  // the second: one byte short
    // The form with a timeout counts bytes and does not judge them: 15 00 01 would be refused
    // twice over by the two-argument form, yet it passes here.
    EXPECT_TRUE(protocol.SendCommand(cmd.data(), 2, 500));
    pc::Micros t0 = machine.now();
    EXPECT_FALSE(protocol.SendCommand(cmd.data(), 2, 500));
    EXPECT_GE(ElapsedMs(t0), 500);
    EXPECT_LT(ElapsedMs(t0), 600);
}

TEST_F(Commands, ConnectionTestRetriesWithOneSecondPauses) {
    // Answered at the third attempt: two unanswered attempts of 3 s, each followed by 1 s.
    serial.answers = {{}, {}, test::Accepted()};
    pc::Micros t0 = machine.now();
    EXPECT_TRUE(protocol.ImpressoraConectada());
    EXPECT_EQ(serial.sent.size(), 3u);
    // The lower bound is 2 * (3000 + 1000) ms; the third attempt is answered at once and adds next
    // to nothing.
    EXPECT_GE(ElapsedMs(t0), 8000);
    EXPECT_LT(ElapsedMs(t0), 8500);

    // Never answered: five attempts, each followed by a pause; each further one is announced as
    // it begins.
    static std::vector<std::string> announced;
    // The hook lambda captures nothing, so the list it fills has to be static. It therefore
    // outlives the test body and must be emptied before use.
    announced.clear();
    SetRetryHook([](int nTry, int nTries) {
        announced.push_back(std::to_string(nTry) + "/" + std::to_string(nTries));
    });
    // Drops the three frames of the first half, so that the count of five below belongs to the
    // unanswered run alone.
    serial.sent.clear();
    t0 = machine.now();
    EXPECT_FALSE(protocol.ImpressoraConectada());
    SetRetryHook(nullptr);
    EXPECT_EQ(serial.sent.size(), 5u);
    // Five attempts of 3 s and five pauses of 1 s make 20 s: the pause also follows the last
    // attempt.
    EXPECT_GE(ElapsedMs(t0), 20000);
    EXPECT_LT(ElapsedMs(t0), 21000);
    EXPECT_EQ(announced, (std::vector<std::string>{"2/5", "3/5", "4/5", "5/5"}));
    EXPECT_EQ(protocol.Record().nFailure, SDownloadRecord::kNoAnswer);
}

TEST_F(Commands, APortThatDoesNotOpenEndsTheConnectionTestAtOnce) {
    // It stays unopened for the run: one attempt, no pause, the reason kept for the report.
    serial.failOpenCommands = true;
    const pc::Micros t0 = machine.now();
    EXPECT_FALSE(protocol.ImpressoraConectada());
    // The send is still tried on the unopened port, and Close is still called. What must not
    // happen is a second round of these three calls.
    EXPECT_EQ(serial.calls, (std::vector<std::string>{"Open 9600", "Send", "Close"}));
    EXPECT_LT(ElapsedMs(t0), 100);
    EXPECT_EQ(protocol.Record().nFailure, SDownloadRecord::kPortNotOpened);
    EXPECT_EQ(protocol.DownloadMF(), CDwProtocol::kNoPrinter);
}

TEST_F(Commands, QueriesExtractTheirFields) {
    // Replies are used up in order, so this list must follow the order of the calls below. The
    // first argument of Reply is the reply's full length.
    serial.answers = {
        Reply(23, 1, "SERIE-0000000000001X"),
        Reply(23, 1, "                    "),
        Reply(13, 1, "0000065536"),
        Reply(13, 1, "0000001234"),
        Bytes{0x06, 0x01, 0x03, 0x02, 0x00, 0x00},
        Reply(45, 16, "VT-410 LX"),
    };
    char szSerie[25] = "";
    char szMFD[25] = "";
    char szVersao[10] = "";
    char szModelo[25] = "";
    EXPECT_TRUE(protocol.NumeroSerie(szSerie));
    EXPECT_STREQ(szSerie, "SERIE-0000000000001X");
    EXPECT_TRUE(protocol.NumeroSerieMFD(szMFD));
    // A blank serial number is a valid answer: the twenty spaces are handed over untrimmed and the
    // query succeeds.
    EXPECT_STREQ(szMFD, "                    ");
    EXPECT_EQ(protocol.MFDTotal(), 65536u);
    EXPECT_EQ(protocol.MFDRestante(), 1234u);
    EXPECT_TRUE(protocol.LeVersaoSB(szVersao));
    // The three bytes after 0x06 become two digits each: 01 03 02 reads "010302", the form in
    // which NeedBinTreatment takes a version.
    EXPECT_STREQ(szVersao, "010302");
    EXPECT_TRUE(protocol.LeModelo(szModelo));
    // The model comes back padded with spaces to twenty characters. NeedBinTreatment compares that
    // padded form, so trimming it here would break the match.
    EXPECT_STREQ(szModelo, "VT-410 LX           ");

    std::vector<Bytes> expected = {{0x1B, '#', '('}, {0x1B, '#', ':'}, {0x1B, '#', '>'},
                                   {0x1B, '#', '?'}, {0x1B, '#', ')'}, {0x1B, '#', '<'}};
    EXPECT_EQ(serial.Commands(), expected);
}

TEST_F(Commands, RefusedOrShortQueryLeavesTheOutputAlone) {
    Bytes nak = Reply(23, 1, "SERIE-0000000000001X");
    // This reply has the right length and text; its first byte alone makes it a refusal.
    nak[0] = 0x15;
    // Replies one byte short of their length are short too.
    serial.answers = {nak, Reply(10, 1, "SERIE"), Reply(22, 1, "SERIE-0000000000001X"),
                      Reply(12, 1, "0000065536")};
    char szSerie[25] = "untouched";
    EXPECT_FALSE(protocol.NumeroSerie(szSerie));
    EXPECT_FALSE(protocol.NumeroSerie(szSerie));
    EXPECT_FALSE(protocol.NumeroSerie(szSerie));
    EXPECT_STREQ(szSerie, "untouched");
    // A size query has no separate failure result: a short reply and a missing one both give 0.
    EXPECT_EQ(protocol.MFDTotal(), 0u);
    EXPECT_EQ(protocol.MFDTotal(), 0u);  // no answer at all
    EXPECT_FALSE(serial.open);
}

// Arithmetic is modulo 2^32: 9999999999 - 2 * 4294967296 = 1410065407. Characters are not checked,
// so "000000001 " gives 10 - 16, which wraps to 4294967290.
TEST(Str10ToDword, ReadsTenCharactersWrapping) {
    struct Case {
        const char* text;
        DWORD value;
    } cases[] = {
        {"0000001234", 1234u},  {"4294967295", 4294967295u},    {"9999999999", 1410065407u},
        {"0000000000", 0u},     {"000000001 ", DWORD(10 - 16)},  // a space is the digit -16
        {"00000000019999", 1u},                                  // only ten characters are read
    };
    for (const Case& c : cases)
        EXPECT_EQ(Str10ToDword(const_cast<char*>(c.text)), c.value) << c.text;
}

TEST_F(Commands, BinaryTreatmentTable) {
    // Every model and version of the table.
    const struct {
        const char* model;
        std::vector<const char*> versions;
    } table[] = {
        {"VT-410 LX           ", {"010000", "010001", "010002", "010101", "010202", "010302", "010303"}},
        {"VT-620 LX           ", {"010000", "010001", "010002", "010101", "010202", "010302", "010303"}},
        {"GQ-88 R             ", {"010000", "010102", "010302"}},
        {"VT-630 LX           ", {"010102", "010302"}},
    };
    for (const auto& row : table) {
        for (const char* v : row.versions) {
            char model[21];
            // Copies twenty characters and the terminator, so each model literal must be padded to
            // exactly twenty; a shorter one would be read past its end.
            std::memcpy(model, row.model, 21);
            char version[7];
            std::memcpy(version, v, 7);
            EXPECT_TRUE(protocol.NeedBinTreatment(version, model)) << row.model << "/" << v;
        }
    }
    // Near misses matter here: version 010102 is treated for GQ-88 R but not for VT-410 LX, and
    // 010000 is not treated for VT-630 LX.
    struct Case {
        const char* model;
        const char* version;
        bool treated;
    } cases[] = {
        {"GQ-88 R             ", "010102", true},   {"VT-410 LX           ", "010102", false},
        {"VT-410 LX           ", "010303", true},   {"VT-620 LX           ", "010000", true},
        {"VT-630 LX           ", "010302", true},   {"VT-630 LX           ", "010000", false},
        {"GQ-88 R            \0", "010102", false},  // padded to 19 only
        {"gq-88 r             ", "010102", false},   // case matters
        {"OTHER               ", "010302", false},
    };
    for (const Case& c : cases) {
        char model[21];
        // The entry padded to 19 carries an explicit \0, which keeps its literal at 21 bytes for
        // this fixed-size copy.
        std::memcpy(model, c.model, 21);
        char version[7];
        std::memcpy(version, c.version, 7);
        EXPECT_EQ(bool(protocol.NeedBinTreatment(version, model)), c.treated) << c.model << "/" << c.version;
    }
}

TEST_F(Commands, WholeMfdRuleOnTheUsedSize) {
    // MFD total minus remaining; a remainder modulo 4096 in 3328..3583 asks for the date range.
    struct Case {
        // The cases sit on both sides of each limit; 7424 = 4096 + 3328 shows that the remainder
        // counts, not the size itself.
        unsigned used;
        bool byDate;
    } cases[] = {{3327, false}, {3328, true}, {3583, true}, {3584, false}, {7424, true}, {1280, false}};
    const Bytes connection = {0x1B, 0x13}, mf = {0x1B, 'b'};
    for (const Case& c : cases) {
        serial.sent.clear();
        char total[16];
        // The remaining size is fixed at 100000, so the difference is exactly the used size: for
        // 3328 the total reads "0000103328".
        std::snprintf(total, sizeof total, "%010u", c.used + 100000);
        serial.answers = {test::Accepted(), Reply(13, 1, total), Reply(13, 1, "0000100000"),
                          test::Accepted(), test::Accepted(),    test::Accepted()};
        serial.transfers = {Empty(), Empty()};
        EXPECT_EQ(protocol.DownloadMFDTotal(false), 0) << c.used;
        std::vector<Bytes> commands = serial.Commands();
        // Skips the connection test and the two size queries. The date form then starts with a
        // connection test of its own, which is why it needs one more answer than the plain form.
        std::vector<Bytes> tail(commands.begin() + 3, commands.end());
        if (c.byDate)
            EXPECT_EQ(tail, (std::vector<Bytes>{connection, mf, Payload("aD010100311299")})) << c.used;
        else
            EXPECT_EQ(tail, (std::vector<Bytes>{mf, Payload("aF")})) << c.used;
    }
}

TEST_F(Commands, PhysicalWholeMfdSendsEscA) {
    // The used size is 10000, remainder 1808, outside the range that asks for dates, so the flag
    // alone decides the payload: "a" without the F.
    serial.answers = {test::Accepted(), Reply(13, 1, "0000010000"), Reply(13, 1, "0000000000"),
                      test::Accepted(), test::Accepted()};
    serial.transfers = {Empty(), Empty()};
    EXPECT_EQ(protocol.DownloadMFDTotal(true), 0);
    EXPECT_EQ(serial.Commands().back(), Payload("a"));
}

TEST_F(Commands, RangePayloadsAreExact) {
    // One answer each for the connection test, the MF command and the MFD command; the two
    // transfers belong to the last two.
    serial.answers = {test::Accepted(), test::Accepted(), test::Accepted()};
    serial.transfers = {Empty(), Empty()};
    EXPECT_EQ(protocol.DownloadMFDPorCOO(1, 9, 5), 0);
    // COOs are zero-padded to six digits and the user to three: 1 + 2 + 6 + 6 + 3 = 18 bytes with
    // the leading 0x1B.
    EXPECT_EQ(serial.Commands().back(), Payload("aC000001000009005"));
    EXPECT_EQ(serial.Commands().back().size(), 18u);

    serial.sent.clear();
    serial.answers = {test::Accepted(), test::Accepted(), test::Accepted()};
    serial.transfers = {Empty(), Empty()};
    char ini[] = "010105", fin[] = "311205";
    EXPECT_EQ(protocol.DownloadMFDPorData(ini, fin), 0);
    EXPECT_EQ(serial.Commands().back(), Payload("aD010105311205"));
    EXPECT_EQ(serial.Commands().back().size(), 15u);
}

TEST_F(Commands, RangesThatDoNotFitTheCommandAreRefused) {
    char six[] = "010105", seven[] = "0101050";
    struct Case {
        const char* what;
        std::function<int()> run;
    } cases[] = {
        {"COO 1000000", [&] { return protocol.DownloadMFDPorCOO(1, 1000000, 1); }},
        {"negative COO", [&] { return protocol.DownloadMFDPorCOO((unsigned long)-1, 5, 1); }},
        {"user 1000", [&] { return protocol.DownloadMFDPorCOO(1, 2, 1000); }},
        {"7-character date", [&] { return protocol.DownloadMFDPorData(six, seven); }},
        {"missing date", [&] { return protocol.DownloadMFDPorData(six, nullptr); }},
    };
    for (const Case& c : cases) {
        serial.sent.clear();
        // Enough answers are queued for a whole download, so a missing answer cannot be what stops
        // it.
        serial.answers = {test::Accepted(), test::Accepted(), test::Accepted()};
        // A failed transfer also returns 1, so the result alone proves little; the command list
        // below shows that the refusal came before any download command.
        EXPECT_EQ(c.run(), 1) << c.what;
        // Nothing but the connection test went out.
        EXPECT_EQ(serial.Commands(), (std::vector<Bytes>{{0x1B, 0x13}})) << c.what;
    }
}

TEST_F(Commands, SilentPrinterGetsNothingButTheConnectionTest) {
    char ini[] = "010105", fin[] = "311205";
    // Braced initialisers run from left to right, so every entry point is called in turn on a line
    // that stays silent throughout.
    int results[] = {protocol.DownloadMF(),
                     protocol.DownloadSB(),
                     protocol.DownloadMFDTotal(false),
                     protocol.DownloadMFDPorCOO(1, 2, 3),
                     protocol.DownloadMFDPorData(ini, fin),
                     protocol.DownloadMFD(false),
                     protocol.DownloadMFD(1, 2, 3),
                     protocol.DownloadMFD(ini, fin)};
    for (int r : results)
        EXPECT_EQ(r, 3);
    for (const Bytes& c : serial.Commands())
        EXPECT_EQ(c, (Bytes{0x1B, 0x13}));
    // The file must not be opened before the printer has answered, so a silent printer leaves no
    // output behind.
    EXPECT_EQ(stream.opens, 0);
}

TEST_F(Commands, MfTransferFailureEndsTheMfdDownload) {
    // The MF transfer times out: the MFD command is never sent and 1 is the result.
    serial.answers = {test::Accepted(), test::Accepted(), test::Accepted()};
    // A full package of 4096 bytes announces that more will follow, unlike the one-byte package of
    // Empty(). Nothing follows, so the transfer cannot finish.
    serial.transfers = {{{test::Package(0, Bytes(4096, 0x41)), 0}}};
    EXPECT_EQ(protocol.DownloadMFDPorCOO(1, 9, 5), 1);
    EXPECT_EQ(serial.Commands().back(), (Bytes{0x1B, 'b'}));

    // The file fails to open: 2, and again no MFD command.
    serial.sent.clear();
    stream.failOpen = true;
    serial.answers = {test::Accepted(), test::Accepted(), test::Accepted()};
    EXPECT_EQ(protocol.DownloadMFDPorCOO(1, 9, 5), 2);
    EXPECT_EQ(serial.Commands().back(), (Bytes{0x1B, 'b'}));
}

TEST_F(Commands, MfdDownloadsWithoutTreatmentIssueTheRequestUnchanged) {
    // Answers, in order, the connection test, serial number, MFD serial number, SB version 010000
    // and model. That model is not in the treatment table, so the plain download is taken.
    auto identity = [&] {
        return std::deque<Bytes>{test::Accepted(), Reply(23, 1, "SERIE"), Reply(23, 1, "MFD"),
                                 Bytes{0x06, 0x01, 0x00, 0x00, 0x00, 0x00}, Reply(45, 16, "OTHER MODEL")};
    };
    serial.answers = identity();
    // The range download started after the identity queries runs its own connection test, then
    // sends the MF and MFD commands: three more answers.
    for (int i = 0; i < 3; ++i)
        serial.answers.push_back(test::Accepted());
    serial.transfers = {Empty(), Empty()};
    EXPECT_EQ(protocol.DownloadMFD(7, 8, 9), 0);
    EXPECT_EQ(serial.Commands().back(), Payload("aC000007000008009"));

    serial.sent.clear();
    serial.answers = identity();
    for (int i = 0; i < 3; ++i)
        serial.answers.push_back(test::Accepted());
    serial.transfers = {Empty(), Empty()};
    char ini[] = "020304", fin[] = "050607";
    EXPECT_EQ(protocol.DownloadMFD(ini, fin), 0);
    EXPECT_EQ(serial.Commands().back(), Payload("aD020304050607"));

    // An identity query that fails ends with 3 before anything is downloaded.
    serial.sent.clear();
    serial.answers = identity();
    // Index 0 is the connection test, so index 3 is the fourth command sent. The model query after
    // it must not go out, hence the count of four.
    serial.answers[3][0] = 0x15;  // the SB version is refused
    EXPECT_EQ(protocol.DownloadMFD(false), 3);
    EXPECT_EQ(serial.Commands().size(), 4u);
}

}  // namespace
