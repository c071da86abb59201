// The progress line and the summary as a user at a terminal sees them, nothing off a terminal, and
// the one-line reason given for statuses 1 and 3.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "front/progress.h"
#include "front/runreport.h"

namespace {

// FakeClock takes no arguments, so the time it gives has to live outside it. Tests move this value
// by hand between calls, and no real time enters the figures they compare.
long long g_nowMs = 0;
long long FakeClock() {
    return g_nowMs;
}

// What was written to `f` so far.
std::string Written(std::FILE* f) {
    // What has been printed may still sit in the stream's buffer, and a stream last written to
    // must be flushed or repositioned before it is read.
    std::fflush(f);
    std::string text;
    std::rewind(f);
    // Reading on to EOF leaves the position at the end of the file, where C allows writing to
    // follow reading directly, so a test can call this and go on drawing to the same stream. The
    // int keeps EOF apart from a byte of 0xFF.
    for (int c; (c = std::fgetc(f)) != EOF;)
        text += char(c);
    return text;
}

// Gives each test its own temporary file in place of the terminal and the same starting time. A
// ProgressLine counts its elapsed time from its construction, so a test builds it before moving
// g_nowMs.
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
    // Built at 1000 and drawn at 3000, the line has run 2 s: 524288 / 2 = 262144 bytes a second,
    // which is 256.0 KiB/s. The last argument is the size of the part, and 0 means not known.
    line.Show("524288 bytes recebidos...", 524288, 0, 0);
    EXPECT_EQ(Written(out), "\r524288 bytes recebidos... 0:00:02, 256.0 KiB/s\033[K");
    // The MFD part, 100000 bytes known: 25000 of them in 10 s leave 30 s.
    g_nowMs = 4000;
    // The third argument is the byte count at which the current part began. Its change from 0 to
    // 524288 starts the part's own timing at 4000, apart from the elapsed time of the whole run.
    line.Show("524288 bytes recebidos...", 524288, 524288, 100000);
    g_nowMs = 14000;
    // The two figures have different bases. The rate covers the whole run, 549288 bytes in 13 s or
    // 41.3 KiB/s, while the time left goes by the pace of this part alone, 2500 bytes a second for
    // the 75000 still to come.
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
    // The arguments are the text, the elapsed milliseconds, the bytes so far and the milliseconds
    // left, with -1 for no estimate. The elapsed times 2000 and 3000 match drawings at 3000 and
    // 4000 on a line built at 1000.
    const std::string longer = ProgressText("524288 bytes recebidos...", 2000, 524288, -1);
    const std::string shorter = ProgressText("1 bytes recebidos...", 3000, 1, -1);
    // The padding expected below is the difference of these two unsigned sizes, which would wrap
    // to a huge count if the second text were not the shorter.
    ASSERT_LT(shorter.size(), longer.size());
    g_nowMs = 3000;
    line.Show("524288 bytes recebidos...", 524288, 0, 0);
    g_nowMs = 4000;
    line.Show("1 bytes recebidos...", 1, 0, 0);
    g_nowMs = 5000;
    line.Show("524288 bytes recebidos...", 524288, 0, 0);
    // The spaces follow the shorter text, since they have to cover the tail of the one before it.
    // The third text is longer than the second and gets none.
    EXPECT_EQ(Written(out), "\r" + longer + "\r" + shorter +
                                std::string(longer.size() - shorter.size(), ' ') + "\r" +
                                ProgressText("524288 bytes recebidos...", 4000, 524288, -1));
}

TEST_F(ProgressLineTest, RedrawsAtMostEveryQuarterSecond) {
    ProgressLine line(out, true, FakeClock);
    line.Show("1 bytes recebidos...", 1, 0, 0);
    // One millisecond short of the interval the new figure is not drawn. One more makes the
    // interval exact, and that is enough to draw, so the limit itself counts as due.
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
    // Break ends a line that has been drawn. With nothing drawn it must not leave an empty line at
    // the top of the output.
    line.Break();
    EXPECT_EQ(Written(out), "") << "nothing to end before a piece is shown";
    line.Show("4096 bytes recebidos...", 4096, 0, 0);
    line.Break();
    line.Break();
    SDownloadRecord record;
    record.nPackages = 130;
    record.nResent = 2;
    record.nCrcErrors = 1;
    // 3723 s are 3600 + 120 + 3, shown as 1:02:03, so the hours, minutes and seconds each have a
    // figure of their own to get wrong.
    g_nowMs += 3723000;
    line.Finish(record, 532480, "a note");
    // Finish may be reached twice; the second call has to write nothing.
    line.Finish(record, 532480, "a note");
    const std::string text = Written(out);
    const std::string summary =
        "tavrin: 532480 bytes stored, 130 packages, 2 sent again, 1 CRC errors, 1:02:03; a note\n";
    EXPECT_EQ(text.substr(text.size() - summary.size()), summary);
    // The first place the summary is found is also the last place it could stand, so there is no
    // earlier copy.
    EXPECT_EQ(text.find(summary), text.size() - summary.size()) << "one summary only";
    // The erase sequence is three characters long, so +3 lands on whatever follows the first
    // drawing, which must be the newline of the first Break.
    EXPECT_EQ(text.substr(text.find("\033[K") + 3, 1), "\n") << "the progress line is ended once";
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
}

TEST_F(ProgressLineTest, OffATerminalNothingIsWritten) {
    ProgressLine line(out, false, FakeClock);
    // All three calls would write something on a terminal. The false given to the constructor has
    // to silence each of them, the summary included.
    line.Show("4096 bytes recebidos...", 4096, 0, 4096);
    line.Break();
    line.Finish(SDownloadRecord(), 4096, "note");
    EXPECT_EQ(Written(out), "");
}

// Fields leave from the right until the text fits the width less one column; the first is cut
// when even it does not fit.
TEST(ProgressText, FitsTheTerminalByDroppingFieldsFromTheRight) {
    struct Case {
        // The width of the terminal, where 0 means no known width and so nothing is dropped.
        int columns;
        bool closing;
        const char* text;
    };
    // The base text has 26 characters, 34 with the time, 46 with the rate and 60 with the time
    // left. The full line therefore needs 61 columns, and at 60 it loses the time left. At 20
    // columns the base text itself is cut to 19. With the closing note no time left is given at
    // any width, and the note is the last field to go: 58 characters with it fit in 60 columns but
    // not in 40.
    const Case cases[] = {
        {0, false, "2867968 bytes recebidos... 0:03:20, 14.0 KiB/s, 0:00:05 left"},
        {120, false, "2867968 bytes recebidos... 0:03:20, 14.0 KiB/s, 0:00:05 left"},
        {61, false, "2867968 bytes recebidos... 0:03:20, 14.0 KiB/s, 0:00:05 left"},
        {60, false, "2867968 bytes recebidos... 0:03:20, 14.0 KiB/s"},
        {40, false, "2867968 bytes recebidos... 0:03:20"},
        {35, false, "2867968 bytes recebidos... 0:03:20"},
        {34, false, "2867968 bytes recebidos..."},
        {20, false, "2867968 bytes receb"},
        {1, false, ""},
        {120, true, "2867968 bytes recebidos... waiting for the transfer to end, 0:03:20, 14.0 KiB/s"},
        {60, true, "2867968 bytes recebidos... waiting for the transfer to end"},
        {40, true, "2867968 bytes recebidos..."},
    };
    for (const Case& c : cases) {
        // 200000 ms are 0:03:20, the rate is 2867968 / 200 = 14339.84 bytes a second or 14.0
        // KiB/s, and the 5000 ms left give 0:00:05.
        const std::string text =
            ProgressText("2867968 bytes recebidos...", 200000, 2867968, 5000, c.closing, c.columns);
        EXPECT_EQ(text, c.text) << c.columns << (c.closing ? " closing" : "");
        if (c.columns > 0) {
            // Strictly less, as the last column stays free.
            EXPECT_LT(int(text.size()), c.columns);
        }
    }
}

// A terminal that takes `room` bytes, then nothing until given more; a fixed width.
class SlowTerminal : public ProgressOutput {
  public:
    // The screen and the room are references to the test's own variables: the ProgressLine owns
    // this object, yet the test can still read what arrived and change the room between calls.
    // Both variables must outlive the line.
    SlowTerminal(std::string& screen, std::size_t& room, int columns)
        : m_screen(screen), m_room(room), m_columns(columns) {}
    // Takes what fits and returns that count, which may be short or 0; the caller has to keep the
    // rest. It returns at once whatever wait it was allowed, and notes that wait for the test to
    // judge.
    std::size_t Write(const char* lpData, std::size_t nSize, int waitMs) override {
        waits.push_back(waitMs);
        const std::size_t n = nSize < m_room ? nSize : m_room;
        m_screen.append(lpData, n);
        m_room -= n;
        return n;
    }
    int Columns() override { return m_columns; }
    // Static because the terminal itself is handed over to the ProgressLine. It is shared by all
    // objects of this class, so a test clears it before the calls it wants to judge.
    static std::vector<int> waits;

  private:
    std::string& m_screen;
    std::size_t& m_room;
    int m_columns;
};
std::vector<int> SlowTerminal::waits;

TEST_F(ProgressLineTest, ARedrawTheTerminalDoesNotTakeIsDroppedAndAPartOneCompletedFirst) {
    std::string screen;
    // Ten bytes are the carriage return and the first nine characters of the text, so the drawing
    // stops in the middle of a word.
    std::size_t room = 10;
    SlowTerminal::waits.clear();
    ProgressLine line(std::unique_ptr<ProgressOutput>(new SlowTerminal(screen, room, 60)), true, FakeClock);
    line.Show("1000 bytes recebidos...", 1000, 0, 0);
    EXPECT_EQ(screen, "\r1000 byte");
    // Nothing taken: the rest of the first drawing waits, the second is dropped.
    g_nowMs += ProgressLine::kRedrawMs;
    line.Show("2000 bytes recebidos...", 2000, 0, 0);
    EXPECT_EQ(screen, "\r1000 byte");
    // Room again: the first drawing is completed before the next one starts.
    room = 1000;
    g_nowMs += ProgressLine::kRedrawMs;
    // Two redraw intervals have passed, half a second in all, and 3000 bytes in that time make 5.9
    // KiB/s. The figure 2000 never appears, as its drawing was dropped rather than queued.
    line.Show("3000 bytes recebidos...", 3000, 0, 0);
    EXPECT_EQ(screen,
              "\r1000 bytes recebidos... 0:00:00, 0 B/s\033[K"
              "\r3000 bytes recebidos... 0:00:00, 5.9 KiB/s\033[K");
    for (std::size_t i = 0; i < SlowTerminal::waits.size(); ++i)
        EXPECT_EQ(SlowTerminal::waits[i], 0) << "a redraw never waits for the terminal";
    // The summary waits a short while, never long.
    SlowTerminal::waits.clear();
    line.Finish(SDownloadRecord(), 3000, "");
    ASSERT_FALSE(SlowTerminal::waits.empty());
    for (int wait : SlowTerminal::waits)
        EXPECT_LE(wait, ProgressLine::kLineWaitMs);

    // A terminal that takes nothing at the end is waited for once, not for every line.
    ProgressLine stopped(std::unique_ptr<ProgressOutput>(new SlowTerminal(screen, room, 60)), true,
                         FakeClock);
    stopped.Show("1000 bytes recebidos...", 1000, 0, 0);
    // Just 1 ms after the first drawing, the figure 2000 falls inside the redraw interval and is
    // still undrawn when the terminal stops taking bytes.
    g_nowMs += 1;
    stopped.Show("2000 bytes recebidos...", 2000, 0, 0);
    room = 0;
    SlowTerminal::waits.clear();
    stopped.Line("tavrin: a line");
    stopped.Finish(SDownloadRecord(), 2000, "");
    // At least two writes must have been tried, or the check of the later waits below would have
    // nothing to look at.
    ASSERT_GE(SlowTerminal::waits.size(), 2u);
    // The first write may use the whole wait. Once it has taken nothing, the writes after it are
    // given 0, so the total delay stays at one kLineWaitMs however many lines follow.
    EXPECT_EQ(SlowTerminal::waits[0], ProgressLine::kLineWaitMs);
    for (std::size_t i = 1; i < SlowTerminal::waits.size(); ++i)
        EXPECT_EQ(SlowTerminal::waits[i], 0) << i;
}

// The pieces of a last package are drawn at once with the closing note, which stays for the
// closing wait; the line is drawn once more, without the note and with the last figure, before
// the summary.
TEST_F(ProgressLineTest, TheClosingWaitIsToldAndTheLastDrawingHasTheFinalFigure) {
    std::string screen;
    std::size_t room = 100000;
    ProgressLine line(std::unique_ptr<ProgressOutput>(new SlowTerminal(screen, room, 0)), true, FakeClock);
    line.Show("4096 bytes recebidos...", 4096, 0, 0);
    g_nowMs += 1;
    line.Show("8192 bytes recebidos...", 8192, 0, 0);
    EXPECT_EQ(screen.find("8192"), std::string::npos) << "within a quarter second";
    g_nowMs += 1;
    // The last argument marks the closing wait and overrides the redraw interval: this is drawn
    // just 2 ms after the first drawing, where the call before it was held back.
    line.Show("9000 bytes recebidos...", 9000, 0, 0, true);
    EXPECT_NE(screen.find("\r9000 bytes recebidos... waiting for the transfer to end, 0:00:00"),
              std::string::npos)
        << screen;
    // The wait's clock goes on: the line is drawn again once a second.
    const std::size_t drawn = screen.size();
    // Half a second is more than the interval that Show keeps, yet Tick draws nothing, as it waits
    // for a full second since the last drawing.
    g_nowMs += 500;
    line.Tick();
    EXPECT_EQ(screen.size(), drawn) << "within the second";
    g_nowMs += 500;
    line.Tick();
    // The search starts at the old end of the screen, so the drawing made by Show cannot be taken
    // for the one made by Tick.
    EXPECT_NE(screen.find("\r9000 bytes recebidos... waiting for the transfer to end, 0:00:01", drawn),
              std::string::npos)
        << screen;
    g_nowMs += 5000;
    SDownloadRecord record;
    record.nPackages = 3;
    // The clock stands 6002 ms after construction, so 9000 bytes give about 1500 a second, or 1.5
    // KiB/s.
    line.Finish(record, 9000, "");
    // The summary has no carriage return, so the last one found begins the last drawing, and the
    // tail holds that drawing, its newline and the summary.
    const std::string tail = screen.substr(screen.rfind('\r'));
    EXPECT_EQ(tail,
              "\r9000 bytes recebidos... 0:00:06, 1.5 KiB/s\033[K\n"
              "tavrin: 9000 bytes stored, 3 packages, 0 sent again, 0 CRC errors, 0:00:06\n");

    // A line that ended the progress line (a signal's) is not followed by another drawing of it.
    screen.clear();
    ProgressLine ended(std::unique_ptr<ProgressOutput>(new SlowTerminal(screen, room, 0)), true, FakeClock);
    ended.Show("4096 bytes recebidos...", 4096, 0, 0);
    // The clock has not moved since the drawing of 4096, so this figure is held back. Finish would
    // have a reason to draw it, had the line not been ended by then.
    ended.Show("8192 bytes recebidos...", 8192, 0, 0);
    ended.Line("tavrin: stopped by SIGINT (status 1)");
    ended.Finish(record, 8192, "");
    // Each drawing begins with a carriage return, so none after the signal's line means that
    // Finish wrote the summary alone.
    EXPECT_EQ(screen.find("\r", screen.find("SIGINT")), std::string::npos) << screen;
}

// Every way the profile can change an MFD request by COO or by date, and the requests it serves
// as asked, which get no line.
TEST(WidenedText, SaysHowTheRequestWasServed) {
    auto coo = [](unsigned long first, unsigned long last, unsigned user) {
        MfdRequest r = {};
        r.kind = MfdRequest::ByCOO;
        r.firstCOO = first;
        r.lastCOO = last;
        r.user = user;
        return r;
    };
    // Dates are six digits, day, month and year, so 010305 is 01/03/2005. A served final date of
    // 311299 is told as the end of the MFD, not as a day.
    auto date = [](const char* initial, const char* final) {
        MfdRequest r = {};
        r.kind = MfdRequest::ByDate;
        std::snprintf(r.initialDate, sizeof r.initialDate, "%s", initial);
        std::snprintf(r.finalDate, sizeof r.finalDate, "%s", final);
        return r;
    };
    MfdRequest whole = {};
    whole.kind = MfdRequest::Whole;
    const std::string more = "; the output file holds more than was asked for";
    // Added where a request for the COOs of one user was served by date or as the whole MFD, since
    // neither of those is bound to a user. Requests by date named no user, so their lines go
    // without it.
    const std::string others = ", other users' documents perhaps among it";
    struct Case {
        const char* what;
        MfdRequest asked, served;
        std::string text;
    };
    // Requests are compared by the days they mean, not by their digits: April has 30 days, so
    // 310405 asked and 010505 served are both 1 May and give no line.
    const Case cases[] = {
        {"COO as asked", coo(60, 80, 1), coo(60, 80, 1), ""},
        {"from an earlier COO", coo(60, 80, 1), coo(50, 80, 1),
         "tavrin: the request for COO 60 to 80 of user 1 was served as COO 50 to 80 of user 1" + more},
        {"by date in place of COO", coo(95, 120, 1), date("010305", "311299"),
         "tavrin: the request for COO 95 to 120 of user 1 was served by date, as 01/03/2005 to the end of "
         "the "
         "MFD" +
             more + others},
        {"COO as the whole MFD", coo(60, 80, 300), whole,
         "tavrin: the request for COO 60 to 80 of user 300 was served as the whole MFD" + more + others},
        {"dates as asked", date("010305", "050305"), date("010305", "050305"), ""},
        {"the same days written otherwise", date("310405", "050505"), date("010505", "050505"), ""},
        {"to the end as asked", date("010305", "311299"), date("010305", "311299"), ""},
        {"from an earlier day", date("010305", "050305"), date("280205", "050305"),
         "tavrin: the request for 01/03/2005 to 05/03/2005 was served as 28/02/2005 to 05/03/2005" + more},
        {"to the end of the MFD", date("010305", "050305"), date("010305", "311299"),
         "tavrin: the request for 01/03/2005 to 05/03/2005 was served as 01/03/2005 to the end of the MFD" +
             more},
        {"dates as the whole MFD", date("010305", "050305"), whole,
         "tavrin: the request for 01/03/2005 to 05/03/2005 was served as the whole MFD" + more},
    };
    for (const Case& c : cases) {
        SDownloadRecord record;
        record.bMfdAsked = true;
        record.mfdAsked = c.asked;
        record.bMfdServed = true;
        record.mfdServed = c.served;
        EXPECT_EQ(WidenedText(record), c.text) << c.what;
    }
    // No MFD command went out (the printer did not answer), or none was asked for by COO or date.
    SDownloadRecord notSent;
    // The served flag is left as constructed. Without a request that went out there is nothing to
    // compare, whatever was asked.
    notSent.bMfdAsked = true;
    notSent.mfdAsked = coo(1, 2, 1);
    EXPECT_EQ(WidenedText(notSent), "");
    SDownloadRecord wholeAsked;
    // Here the asked flag is the one left unset: a whole MFD that was served is no widening when
    // no narrower request was recorded.
    wholeAsked.bMfdServed = true;
    wholeAsked.mfdServed = whole;
    EXPECT_EQ(WidenedText(wholeAsked), "");
}

TEST(FailureText, NamesTheReasonTheProtocolKnows) {
    struct Case {
        int ret;
        int failure;
        // The command that failed, used by the reasons that speak of one: 0x13 is told as the
        // connection test, '<' as the model query, and 'a' and 'b' as the MFD download commands.
        BYTE command;
        // A package of -1 means that none arrived, which turns the text for silence from "after
        // package 41" into "no package came". The expected number is told just for a package out
        // of sequence.
        long package, expected;
        const char* text;
    };
    // The status chooses the opening words, and the failure with its command or package the reason
    // after the colon. Statuses 0 and 2 give no text, even when the record holds a failure, as the
    // row with status 0 and kSilence shows.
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
        // A new record for each case, so no field of the case before can leak into the text.
        SDownloadRecord record;
        record.nFailure = c.failure;
        record.byCommand = c.command;
        record.nPackage = c.package;
        record.nExpected = c.expected;
        EXPECT_EQ(FailureText(c.ret, "COM1", record), c.text);
    }
}

}  // namespace
