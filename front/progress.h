// The progress line of a download and the run's closing summary, for a user at a terminal.
//
// A download of a whole MFD takes hours at 115200 baud. When stderr is a terminal, the Progress
// hook's text ("%ld bytes recebidos...") is shown on one line rewritten in place, followed by the
// time since the run began, the rate, and the time left where the size of the transfer is known.
// The line is ended before any other line is printed and when the run ends, and a one-line summary
// follows it: bytes stored, packages, packages sent again, CRC errors, duration. Off a terminal
// nothing is shown. Standard output, statuses and files never change.
#ifndef PROGRESS_H
#define PROGRESS_H

#include <cstdio>
#include <string>

#include "protocol/dwprot.h"

// The text of the progress line: szProgress, then the elapsed time, the rate of stored bytes
// over the elapsed time, and the time left (omitted when leftMs is negative).
std::string ProgressText(const char* szProgress, long long elapsedMs, unsigned long bytes, long long leftMs);

// The summary line, without its line end. szNote, when not empty, is added at its end.
std::string SummaryText(unsigned long bytes, const SDownloadRecord& record, long long durationMs,
                        const std::string& szNote);

// The line shown on a terminal. The clock gives milliseconds (the machine's, so that a run on the
// virtual clock shows its own time); the output is stderr in the program.
class ProgressLine {
  public:
    typedef long long (*Clock)();

    // bTerminal false: nothing is ever written.
    ProgressLine(std::FILE* lpOut, bool bTerminal, Clock clock);

    // A piece is about to be stored. bytes: the running count; dwPartStart and dwPartSize: the
    // count when the transfer with a known size began and that size (0: not known). Redraws at
    // most every kRedrawMs, and always for the first piece.
    void Show(const char* szProgress, unsigned long bytes, DWORD dwPartStart, DWORD dwPartSize);
    // Ends a line that is shown, so another line can be printed after it.
    void Break();
    // Ends the line and writes the summary: only once, only when a piece was shown.
    void Finish(const SDownloadRecord& record, unsigned long bytes, const std::string& szNote);
    bool Terminal() const { return m_bTerminal; }
    // The terminal has no erase sequence (a Windows console without VT processing): a shorter
    // text is blanked with spaces instead.
    void WithoutEraseSequence() { m_bErase = false; }

    static const long long kRedrawMs = 250;

  private:
    long long Elapsed() const;

    std::FILE* m_lpOut;
    bool m_bTerminal;
    Clock m_clock;
    long long m_nStartMs;
    bool m_bShown = false;     // a line is on the terminal, not yet ended
    bool m_bAnyPiece = false;  // a piece was shown this run
    bool m_bFinished = false;
    long long m_nLastDrawMs = 0;
    bool m_bPartTimed = false;  // a transfer of known size is being timed
    DWORD m_dwPartStart = 0;    // its count of stored bytes when it began
    long long m_nPartStartMs = 0;
    bool m_bErase = true;
    std::size_t m_nDrawnLength = 0;  // without the erase sequence: the length of the text shown
};

#endif
