// The progress line and the summary as a user at a terminal sees them, nothing off a terminal, and
// the one-line reason given for statuses 1 and 3.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "front/progress.h"
#include "front/runreport.h"

namespace {

long long g_nowMs = 0;
long long FakeClock() {
    return g_nowMs;
}

// What was written to `f` so far.
std::string Written(std::FILE* f) {
    std::fflush(f);
    std::string text;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;)
        text += char(c);
    return text;
}

class ProgressLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_nowMs = 1000;
        out = std::tmpfile();
        ASSERT_TRUE(out);
    }
    void TearDown() override { std::fclose(out); }
    std::FILE* out = nullptr;
};

TEST_F(ProgressLineTest, RewritesOneLineWithTheTimeLeftOfATransferOfKnownSize) {
    ProgressLine line(out, true, FakeClock);
    // The MF part: no size known, no time left.
    g_nowMs = 3000;
    line.Show("524288 bytes recebidos...", 524288, 0, 0);
    EXPECT_EQ(Written(out), "\r524288 bytes recebidos... 0:00:02, 256.0 KiB/s\033[K");
    // The MFD part, 100000 bytes known: 25000 of them in 10 s leave 30 s.
    g_nowMs = 4000;
    line.Show("524288 bytes recebidos...", 524288, 524288, 100000);
    g_nowMs = 14000;
    line.Show("549288 bytes recebidos...", 549288, 524288, 100000);
    const std::string text = Written(out);
    EXPECT_NE(text.find("\r549288 bytes recebidos... 0:00:13, 41.3 KiB/s, 0:00:30 left\033[K"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "the line is rewritten in place";
}

// A console without the erase sequence: plain carriage returns, and a shorter text blanks what is
// left of the longer one with spaces.
TEST_F(ProgressLineTest, WithoutTheEraseSequenceAShorterTextIsBlankedWithSpaces) {
    ProgressLine line(out, true, FakeClock);
    line.WithoutEraseSequence();
    const std::string longer = ProgressText("524288 bytes recebidos...", 2000, 524288, -1);
    const std::string shorter = ProgressText("1 bytes recebidos...", 3000, 1, -1);
    ASSERT_LT(shorter.size(), longer.size());
    g_nowMs = 3000;
    line.Show("524288 bytes recebidos...", 524288, 0, 0);
    g_nowMs = 4000;
    line.Show("1 bytes recebidos...", 1, 0, 0);
    g_nowMs = 5000;
    line.Show("524288 bytes recebidos...", 524288, 0, 0);
    EXPECT_EQ(Written(out), "\r" + longer + "\r" + shorter +
                                std::string(longer.size() - shorter.size(), ' ') + "\r" +
                                ProgressText("524288 bytes recebidos...", 4000, 524288, -1));
}

TEST_F(ProgressLineTest, RedrawsAtMostEveryQuarterSecond) {
    ProgressLine line(out, true, FakeClock);
    line.Show("1 bytes recebidos...", 1, 0, 0);
    g_nowMs += ProgressLine::kRedrawMs - 1;
    line.Show("2 bytes recebidos...", 2, 0, 0);
    g_nowMs += 1;
    line.Show("3 bytes recebidos...", 3, 0, 0);
    const std::string text = Written(out);
    EXPECT_EQ(text.find("2 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("3 bytes"), std::string::npos) << text;
}

TEST_F(ProgressLineTest, EndsTheLineBeforeOtherLinesAndClosesWithOneSummary) {
    ProgressLine line(out, true, FakeClock);
    line.Break();
    EXPECT_EQ(Written(out), "") << "nothing to end before a piece is shown";
    line.Show("4096 bytes recebidos...", 4096, 0, 0);
    line.Break();
    line.Break();
    SDownloadRecord record;
    record.nPackages = 130;
    record.nResent = 2;
    record.nCrcErrors = 1;
    g_nowMs += 3723000;
    line.Finish(record, 532480, "a note");
    line.Finish(record, 532480, "a note");
    const std::string text = Written(out);
    const std::string summary =
        "tavrin: 532480 bytes stored, 130 packages, 2 sent again, 1 CRC errors, 1:02:03; a note\n";
    EXPECT_EQ(text.substr(text.size() - summary.size()), summary);
    EXPECT_EQ(text.find(summary), text.size() - summary.size()) << "one summary only";
    EXPECT_EQ(text.substr(text.find("\033[K") + 3, 1), "\n") << "the progress line is ended once";
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
}

TEST_F(ProgressLineTest, OffATerminalNothingIsWritten) {
    ProgressLine line(out, false, FakeClock);
    line.Show("4096 bytes recebidos...", 4096, 0, 4096);
    line.Break();
    line.Finish(SDownloadRecord(), 4096, "note");
    EXPECT_EQ(Written(out), "");
}

TEST(FailureText, NamesTheReasonTheProtocolKnows) {
    struct Case {
        int ret;
        int failure;
        BYTE command;
        long package, expected;
        const char* text;
    };
    const Case cases[] = {
        {3, SDownloadRecord::kNoAnswer, 0x13, -1, 0,
         "tavrin: COM1: the printer did not answer (status 3): no answer to the connection test (5 tries)"},
        {3, SDownloadRecord::kRefused, 0x13, -1, 0,
         "tavrin: COM1: the printer did not answer (status 3): the printer refused the connection test"},
        {3, SDownloadRecord::kQueryFailed, '<', -1, 0,
         "tavrin: COM1: the printer did not answer (status 3): no answer to the model query"},
        {3, SDownloadRecord::kPortNotOpened, 0, -1, 0,
         "tavrin: COM1: the printer did not answer (status 3): the port is not installed or could not be "
         "opened"},
        {1, SDownloadRecord::kRefused, 'b', -1, 0,
         "tavrin: COM1: the transfer failed (status 1): the printer refused the MF download command (ESC b)"},
        {1, SDownloadRecord::kNoAnswer, 'a', -1, 0,
         "tavrin: COM1: the transfer failed (status 1): no answer to the MFD download command (ESC a)"},
        {1, SDownloadRecord::kSilence, 0, 41, 0,
         "tavrin: COM1: the transfer failed (status 1): silence for 180 s after package 41"},
        {1, SDownloadRecord::kSilence, 0, -1, 0,
         "tavrin: COM1: the transfer failed (status 1): no package came within 180 s"},
        {1, SDownloadRecord::kOutOfSequence, 0, 7, 5,
         "tavrin: COM1: the transfer failed (status 1): package 7 came out of sequence (package 5 was due)"},
        {1, SDownloadRecord::kReplyNotSent, 0, 3, 0,
         "tavrin: COM1: the transfer failed (status 1): the answer to package 3 could not be sent"},
        {1, SDownloadRecord::kNotStored, 0, 3, 0,
         "tavrin: COM1: the transfer failed (status 1): the received data could not be written to the output "
         "file"},
        {0, SDownloadRecord::kSilence, 0, 3, 0, ""},
        {2, SDownloadRecord::kNone, 0, -1, 0, ""},
    };
    for (const Case& c : cases) {
        SDownloadRecord record;
        record.nFailure = c.failure;
        record.byCommand = c.command;
        record.nPackage = c.package;
        record.nExpected = c.expected;
        EXPECT_EQ(FailureText(c.ret, "COM1", record), c.text);
    }
}

}  // namespace
