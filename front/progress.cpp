#include "front/progress.h"

namespace {

std::string Duration(long long ms) {
    if (ms < 0)
        ms = 0;
    const long long s = ms / 1000;
    char sz[32];
    std::snprintf(sz, sizeof sz, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return sz;
}

std::string Rate(unsigned long bytes, long long ms) {
    char sz[32];
    const double perSecond = ms > 0 ? double(bytes) * 1000.0 / double(ms) : 0.0;
    if (perSecond >= 1024.0 * 1024.0)
        std::snprintf(sz, sizeof sz, "%.1f MiB/s", perSecond / (1024.0 * 1024.0));
    else if (perSecond >= 1024.0)
        std::snprintf(sz, sizeof sz, "%.1f KiB/s", perSecond / 1024.0);
    else
        std::snprintf(sz, sizeof sz, "%.0f B/s", perSecond);
    return sz;
}

// A stream that takes everything: the line is written as it would be to a terminal that is always
// ready and of no known width.
class FileOutput : public ProgressOutput {
  public:
    explicit FileOutput(std::FILE* lpOut) : m_lpOut(lpOut) {}
    std::size_t Write(const char* lpData, std::size_t nSize, int /*waitMs*/) override {
        const std::size_t n = std::fwrite(lpData, 1, nSize, m_lpOut);
        std::fflush(m_lpOut);
        return n;
    }
    int Columns() override { return 0; }

  private:
    std::FILE* m_lpOut;
};

const char kClosingNote[] = "waiting for the transfer to end";

}  // namespace

std::string ProgressText(const char* szProgress, long long elapsedMs, unsigned long bytes, long long leftMs,
                         bool bClosing, int nColumns) {
    // The fields in the order they are dropped from the right when the terminal is narrow.
    std::string fields[4];
    int nFields = 0;
    fields[nFields++] = szProgress;
    if (bClosing)
        fields[nFields++] = kClosingNote;
    fields[nFields++] = Duration(elapsedMs);
    fields[nFields++] = Rate(bytes, elapsedMs);
    if (leftMs >= 0 && !bClosing)
        fields[nFields++] = Duration(leftMs) + " left";
    // The last column is never written: a terminal that has written it may wrap the next character.
    const std::size_t nLimit = nColumns > 0 ? std::size_t(nColumns - 1) : std::string::npos;
    std::string text = fields[0];
    for (int i = 1; i < nFields; ++i) {
        const std::string next = text + (i == 1 ? " " : ", ") + fields[i];
        if (next.size() > nLimit)
            break;
        text = next;
    }
    if (text.size() > nLimit)
        text.resize(nLimit);
    return text;
}

std::string SummaryText(unsigned long bytes, const SDownloadRecord& record, long long durationMs,
                        const std::string& szNote) {
    char sz[160];
    std::snprintf(sz, sizeof sz, "tavrin: %lu bytes stored, %lu packages, %lu sent again, %lu CRC errors, %s",
                  bytes, record.nPackages, record.nResent, record.nCrcErrors, Duration(durationMs).c_str());
    std::string text = sz;
    if (!szNote.empty())
        text += "; " + szNote;
    return text;
}

ProgressLine::ProgressLine(std::FILE* lpOut, bool bTerminal, Clock clock)
    : ProgressLine(std::unique_ptr<ProgressOutput>(new FileOutput(lpOut)), bTerminal, clock) {}

ProgressLine::ProgressLine(std::unique_ptr<ProgressOutput> lpOutput, bool bTerminal, Clock clock)
    : m_lpOutput(std::move(lpOutput)),
      m_bTerminal(bTerminal),
      m_clock(clock),
      m_nStartMs(clock ? clock() : 0) {}

long long ProgressLine::Elapsed() const {
    return (m_clock ? m_clock() : 0) - m_nStartMs;
}

bool ProgressLine::Emit(const std::string& text, int waitMs) {
    // A terminal that let one wait run out is not waited for again.
    if (m_bStalled)
        waitMs = 0;
    if (!m_szPending.empty()) {
        const std::size_t n = m_lpOutput->Write(m_szPending.data(), m_szPending.size(), waitMs);
        m_szPending.erase(0, n);
        if (!m_szPending.empty()) {
            m_bStalled = m_bStalled || waitMs > 0;
            return false;
        }
    }
    const std::size_t n = m_lpOutput->Write(text.data(), text.size(), waitMs);
    if (n < text.size()) {
        m_szPending = text.substr(n);
        m_bStalled = m_bStalled || waitMs > 0;
    } else {
        m_bStalled = false;
    }
    return true;
}

void ProgressLine::Show(const char* szProgress, unsigned long bytes, DWORD dwPartStart, DWORD dwPartSize,
                        bool bClosing) {
    if (!m_bTerminal || m_bFinished)
        return;
    const long long now = m_clock ? m_clock() : 0;
    if (dwPartSize != 0 && (!m_bPartTimed || m_dwPartStart != dwPartStart)) {
        // A new transfer of known size: its own rate predicts its end.
        m_bPartTimed = true;
        m_dwPartStart = dwPartStart;
        m_nPartStartMs = now;
    }
    m_szLast = szProgress;
    m_nLastBytes = bytes;
    m_dwLastPartStart = dwPartStart;
    m_dwLastPartSize = dwPartSize;
    m_bLastClosing = bClosing;
    m_bDrawnLast = false;
    // The pieces of a transfer's last package are all drawn: the line then stays as it is for the
    // closing wait, and must show the transfer's final count.
    if (m_bAnyPiece && !bClosing && now - m_nLastDrawMs < kRedrawMs)
        return;
    m_bAnyPiece = true;
    m_nLastDrawMs = now;
    Draw(now, 0);
}

void ProgressLine::Tick() {
    if (!m_bTerminal || m_bFinished || !m_bAnyPiece || !m_bLastClosing)
        return;
    const long long now = m_clock ? m_clock() : 0;
    if (now - m_nLastDrawMs < kTickMs)
        return;
    m_nLastDrawMs = now;
    Draw(now, 0);
}

void ProgressLine::Draw(long long now, int waitMs) {
    long long leftMs = -1;
    if (m_dwLastPartSize != 0 && m_nLastBytes >= m_dwLastPartStart) {
        const unsigned long done = m_nLastBytes - m_dwLastPartStart;
        const long long partMs = now - m_nPartStartMs;
        if (done >= m_dwLastPartSize)
            leftMs = 0;
        else if (done > 0 && partMs > 0)
            leftMs = (long long)((double)(m_dwLastPartSize - done) * double(partMs) / double(done));
    }
    // Carriage return, the text, and an erase to the end of the line for a shorter text.
    const std::string szText = ProgressText(m_szLast.c_str(), now - m_nStartMs, m_nLastBytes, leftMs,
                                            m_bLastClosing, m_lpOutput->Columns());
    std::string text = "\r" + szText;
    if (m_bErase) {
        text += "\033[K";
    } else {
        const std::size_t nBlank = m_nDrawnLength > szText.size() ? m_nDrawnLength - szText.size() : 0;
        text += std::string(nBlank, ' ');
    }
    if (Emit(text, waitMs)) {
        m_bShown = true;
        m_bDrawnLast = true;
        m_nDrawnLength = szText.size();
    }
}

void ProgressLine::Break() {
    if (!m_bShown)
        return;
    Emit("\n", kLineWaitMs);
    m_bShown = false;
    m_nDrawnLength = 0;
}

void ProgressLine::Close() {
    if (!m_bTerminal || m_bFinished || !m_bAnyPiece)
        return;
    // The transfer is over: no closing wait is left to announce. A line that another line has
    // already ended (a signal's, a lost device's) is not drawn again below it.
    if (m_bShown && (!m_bDrawnLast || m_bLastClosing)) {
        m_bLastClosing = false;
        Draw(m_clock ? m_clock() : 0, kLineWaitMs);
    }
    Break();
}

void ProgressLine::Line(const std::string& szLine) {
    Break();
    Emit(szLine + "\n", kLineWaitMs);
}

void ProgressLine::Finish(const SDownloadRecord& record, unsigned long bytes, const std::string& szNote) {
    if (!m_bTerminal || m_bFinished || !m_bAnyPiece)
        return;
    Close();
    m_bFinished = true;
    Emit(SummaryText(bytes, record, Elapsed(), szNote) + "\n", kLineWaitMs);
}
