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

}  // namespace

std::string ProgressText(const char* szProgress, long long elapsedMs, unsigned long bytes, long long leftMs) {
    std::string text = std::string(szProgress) + " " + Duration(elapsedMs) + ", " + Rate(bytes, elapsedMs);
    if (leftMs >= 0)
        text += ", " + Duration(leftMs) + " left";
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
    : m_lpOut(lpOut), m_bTerminal(bTerminal), m_clock(clock), m_nStartMs(clock ? clock() : 0) {}

long long ProgressLine::Elapsed() const {
    return (m_clock ? m_clock() : 0) - m_nStartMs;
}

void ProgressLine::Show(const char* szProgress, unsigned long bytes, DWORD dwPartStart, DWORD dwPartSize) {
    if (!m_bTerminal || m_bFinished)
        return;
    const long long now = m_clock ? m_clock() : 0;
    if (dwPartSize != 0 && (!m_bPartTimed || m_dwPartStart != dwPartStart)) {
        // A new transfer of known size: its own rate predicts its end.
        m_bPartTimed = true;
        m_dwPartStart = dwPartStart;
        m_nPartStartMs = now;
    }
    if (m_bAnyPiece && now - m_nLastDrawMs < kRedrawMs)
        return;
    m_bAnyPiece = true;
    m_nLastDrawMs = now;
    long long leftMs = -1;
    if (dwPartSize != 0 && bytes >= dwPartStart) {
        const unsigned long done = bytes - dwPartStart;
        const long long partMs = now - m_nPartStartMs;
        if (done >= dwPartSize)
            leftMs = 0;
        else if (done > 0 && partMs > 0)
            leftMs = (long long)((double)(dwPartSize - done) * double(partMs) / double(done));
    }
    // Carriage return, the text, and an erase to the end of the line for a shorter text.
    const std::string szText = ProgressText(szProgress, now - m_nStartMs, bytes, leftMs);
    if (m_bErase) {
        std::fprintf(m_lpOut, "\r%s\033[K", szText.c_str());
    } else {
        const std::size_t nBlank = m_nDrawnLength > szText.size() ? m_nDrawnLength - szText.size() : 0;
        std::fprintf(m_lpOut, "\r%s%s", szText.c_str(), std::string(nBlank, ' ').c_str());
        m_nDrawnLength = szText.size();
    }
    std::fflush(m_lpOut);
    m_bShown = true;
}

void ProgressLine::Break() {
    if (!m_bShown)
        return;
    std::fputc('\n', m_lpOut);
    std::fflush(m_lpOut);
    m_bShown = false;
}

void ProgressLine::Finish(const SDownloadRecord& record, unsigned long bytes, const std::string& szNote) {
    if (!m_bTerminal || m_bFinished || !m_bAnyPiece)
        return;
    m_bFinished = true;
    Break();
    std::fprintf(m_lpOut, "%s\n", SummaryText(bytes, record, Elapsed(), szNote).c_str());
    std::fflush(m_lpOut);
}
