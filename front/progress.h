// The progress line of a download and the run's closing summary, for a user at a terminal.
//
// A download of a whole MFD takes hours at 115200 baud. When stderr is a terminal, the Progress
// hook's text ("%ld bytes recebidos...") is shown on one line rewritten in place, followed by the
// time since the run began, the rate, and the time left where the size of the transfer is known;
// once the last package of a transfer has come, by a note that the run waits for the transfer to
// end. The line never takes more than the terminal's width less one column, so that it never
// wraps: fields are dropped from the right until it fits. The line is ended before any other
// line is printed and when the run ends, drawn once more first so that its figures are the final
// ones, and a one-line summary follows it: bytes stored, packages, packages sent again, CRC
// errors, duration. Off a terminal nothing is shown. Standard output, statuses and files never
// change.
//
// The terminal never holds the download up: a redraw that the terminal does not take at once is
// dropped, and the end of the line and the summary wait for it at most kLineWaitMs (once: a
// terminal that let that wait run out gets no further wait). A redraw
// that was only partly taken is completed before the next one is drawn, so that the terminal
// never sees a broken control sequence.
#ifndef PROGRESS_H
#define PROGRESS_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "protocol/dwprot.h"

// The text of the progress line: szProgress, then the elapsed time, the rate of stored bytes
// over the elapsed time, and the time left (omitted when leftMs is negative); with bClosing, the
// note that the run waits for the transfer to end comes second and the time left is left out.
// With nColumns above 0 the text is fitted to nColumns - 1 characters.
std::string ProgressText(const char* szProgress, long long elapsedMs, unsigned long bytes, long long leftMs,
                         bool bClosing = false, int nColumns = 0);

// The summary line, without its line end. szNote, when not empty, is added at its end.
std::string SummaryText(unsigned long bytes, const SDownloadRecord& record, long long durationMs,
                        const std::string& szNote);

// Where the line is drawn: a terminal, which may take less than it is given.
class ProgressOutput {
  public:
    virtual ~ProgressOutput() {}
    // Writes what the terminal takes within waitMs milliseconds; returns the bytes it took.
    virtual std::size_t Write(const char* lpData, std::size_t nSize, int waitMs) = 0;
    // The terminal's width in columns; 0 when not known.
    virtual int Columns() = 0;
};

// The line shown on a terminal. The clock gives milliseconds (the machine's, so that a run on the
// virtual clock shows its own time); the output is stderr in the program.
class ProgressLine {
  public:
    typedef long long (*Clock)();

    // A stream that takes everything, of no known width. bTerminal false: nothing is ever written.
    ProgressLine(std::FILE* lpOut, bool bTerminal, Clock clock);
    ProgressLine(std::unique_ptr<ProgressOutput> lpOutput, bool bTerminal, Clock clock);

    // A piece is about to be stored. bytes: the running count; dwPartStart and dwPartSize: the
    // count when the transfer with a known size began and that size (0: not known); bClosing: the
    // transfer's last package has come. Redraws at most every kRedrawMs, and always for the first
    // piece and for the pieces of a last package.
    void Show(const char* szProgress, unsigned long bytes, DWORD dwPartStart, DWORD dwPartSize,
              bool bClosing = false);
    // The closing wait goes on: the line with the last figures is drawn again once every kTickMs,
    // for its elapsed time.
    void Tick();
    // Ends a line that is shown, so another line can be printed after it.
    void Break();
    // Draws the line once more with the last figures handed to Show, when they were not drawn
    // (or the closing note is shown) and no other line has ended it, and ends it.
    void Close();
    // A line of its own (without its line end): the progress line is ended first. Waits for the
    // terminal at most kLineWaitMs.
    void Line(const std::string& szLine);
    // Ends the line and writes the summary: only once, only when a piece was shown.
    void Finish(const SDownloadRecord& record, unsigned long bytes, const std::string& szNote);
    bool Terminal() const { return m_bTerminal; }
    // The terminal has no erase sequence (a Windows console without VT processing): a shorter
    // text is blanked with spaces instead.
    void WithoutEraseSequence() { m_bErase = false; }

    static constexpr long long kRedrawMs = 250;
    static constexpr long long kTickMs = 1000;
    static constexpr int kLineWaitMs = 250;

  private:
    long long Elapsed() const;
    void Draw(long long now, int waitMs);
    // Puts out what is left of an earlier text, then `text`; false when the earlier text could
    // still not go out (the new one is then dropped). What the terminal does not take of `text`
    // is kept for the next call.
    bool Emit(const std::string& text, int waitMs);

    std::unique_ptr<ProgressOutput> m_lpOutput;
    bool m_bTerminal;
    Clock m_clock;
    long long m_nStartMs;
    std::string m_szPending;   // the part of a text that the terminal has not taken yet
    bool m_bStalled = false;   // the terminal took nothing within a wait
    bool m_bShown = false;     // a line is on the terminal, not yet ended
    bool m_bAnyPiece = false;  // a piece was shown this run
    bool m_bFinished = false;
    long long m_nLastDrawMs = 0;
    bool m_bPartTimed = false;  // a transfer of known size is being timed
    DWORD m_dwPartStart = 0;    // its count of stored bytes when it began
    long long m_nPartStartMs = 0;
    // The last figures handed to Show, and whether the line on the terminal shows them.
    std::string m_szLast;
    unsigned long m_nLastBytes = 0;
    DWORD m_dwLastPartStart = 0;
    DWORD m_dwLastPartSize = 0;
    bool m_bLastClosing = false;
    bool m_bDrawnLast = true;
    bool m_bErase = true;
    std::size_t m_nDrawnLength = 0;  // without the erase sequence: the length of the text shown
};

#endif
