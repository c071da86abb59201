/*
 * Words the outcome of a run for the user on stderr: why a download failed, whether it was served
 * wider than asked, and its closing figures. InstallRunReport makes the one global report the
 * receiver of platform messages, file notices and end causes, and HookRunReport routes the
 * protocol's callbacks to it. WatchRun and then WatchOutput lend it the objects of a download,
 * which the Show methods and Report read until ForgetRunObjects drops them. A stop from outside
 * passes through EndFromOutside into MFDExit.
 */
#include "front/runreport.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "front/integrity.h"
#include "front/mfdexit.h"
#include "front/portsearch.h"
#include "platform/host/common/end_requests.h"
#include "platform/host/common/file_services.h"
#include "platform/host/common/messages.h"
#include "platform/host/end_signals.h"
#include "platform/host/terminal.h"
#include "platform/pc/machine.h"
#include "platform/pc/pc.h"
#include "serial/dsi.h"
#include "stream/dosoutputstream.h"
#include "time/rtcclasses.h"

namespace {

// Unknown bytes still get a usable name: 0x63 gives "the command ESC 0x63".
std::string CommandName(BYTE byCommand) {
    switch (byCommand) {
        case 0x13:
            return "the connection test";
        case 'b':
            return "the MF download command (ESC b)";
        case 'a':
            return "the MFD download command (ESC a)";
        case 'd':
            return "the SB download command (ESC d)";
        default: {
            char sz[48];
            std::snprintf(sz, sizeof sz, "the command ESC 0x%02X", byCommand);
            return sz;
        }
    }
}

// The results are fitted into "no answer to the ... query" by Reason, so the fallback has to read
// well there too.
std::string QueryName(BYTE byQuery) {
    switch (byQuery) {
        case '(':
            return "serial number";
        case ':':
            return "MFD serial number";
        case ')':
            return "SB version";
        case '<':
            return "model";
        case '>':
            return "MFD total size";
        case '?':
            return "MFD remaining size";
        default:
            return "printer";
    }
}

// The failure kind decides how byCommand is read: as a command for kNoAnswer and kRefused, as a
// query for kQueryFailed. With kQueryFailed, '<' gives "no answer to the model query".
std::string Reason(const SDownloadRecord& r) {
    char sz[128];
    switch (r.nFailure) {
        case SDownloadRecord::kPortNotOpened:
            return "the port is not installed or could not be opened";
        case SDownloadRecord::kNoAnswer:
            if (r.byCommand == 0x13)
                return "no answer to the connection test (5 tries)";
            return "no answer to " + CommandName(r.byCommand);
        case SDownloadRecord::kRefused:
            return "the printer refused " + CommandName(r.byCommand);
        case SDownloadRecord::kQueryFailed:
            return "no answer to the " + QueryName(r.byCommand) + " query";
        case SDownloadRecord::kSilence:
            // A negative number means that no package has arrived, so there is none to name.
            if (r.nPackage < 0)
                return "no package came within 180 s";
            std::snprintf(sz, sizeof sz, "silence for 180 s after package %ld", r.nPackage);
            return sz;
        case SDownloadRecord::kOutOfSequence:
            std::snprintf(sz, sizeof sz, "package %ld came out of sequence (package %ld was due)", r.nPackage,
                          r.nExpected);
            return sz;
        case SDownloadRecord::kReplyNotSent:
            std::snprintf(sz, sizeof sz, "the answer to package %ld could not be sent", r.nPackage);
            return sz;
        case SDownloadRecord::kNotStored:
            return "the received data could not be written to the output file";
        case SDownloadRecord::kLineBusy:
            return "the printer went on sending for 60 s and did not answer the connection test";
        default:
            return "no further reason known";
    }
}

// The platform's lines and the files' notices, kept clear of the progress line.
void TellRunReport(const char* szLine) {
    runReport.Tell(szLine);
}

// Does not come back, since each path through EndFromOutside ends in MFDExit.
void EndRunFromOutside(pc::EndCause cause, int nDetail) {
    runReport.EndFromOutside(cause, nDetail);
}

// The terminal on stderr, written without blocking.
class StderrTerminal : public ProgressOutput {
  public:
    // May take less than nSize; ProgressLine keeps the rest and puts it out before any newer text.
    std::size_t Write(const char* lpData, std::size_t nSize, int waitMs) override {
        return pc::writeStderr(lpData, nSize, waitMs);
    }
    // ProgressLine asks at each drawing; 0 leaves the text uncut.
    int Columns() override { return pc::stderrColumns(); }
};

// Midnight at the start of the day DDMMAA, a day past its month's end counted into the next month.
unsigned long DayOf(const char* szDate) {
    // Two ASCII digits to a number: '3' and '1' give 10 * 3 + 1 = 31. Nothing is checked here, so
    // the caller must pass six digits.
    auto pair = [szDate](int i) { return 10 * (szDate[i] - '0') + (szDate[i + 1] - '0'); };
    CalendarRtc cal;
    cal.day = Card8(pair(0));
    cal.month = Card8(pair(2));
    // Two-digit years all fall in this century: 99 is 2099.
    cal.year = Card16(2000 + pair(4));
    AbsoluteTimeRtc at;
    at = cal;
    return at.GetSec();
}

std::string DateText(const char* szDate) {
    char sz[16];
    // The precision of 2 cuts each pair out of the unseparated text: "050324" becomes
    // "05/03/2024".
    std::snprintf(sz, sizeof sz, "%.2s/%.2s/20%.2s", szDate, szDate + 2, szDate + 4);
    return sz;
}

// The final date that the printer takes as the end of the MFD.
const char kEndOfMfd[] = "311299";

std::string RequestText(const MfdRequest& request) {
    char sz[96];
    switch (request.kind) {
        case MfdRequest::Whole:
            return "the whole MFD";
        case MfdRequest::ByCOO:
            std::snprintf(sz, sizeof sz, "COO %lu to %lu of user %u", request.firstCOO, request.lastCOO,
                          request.user);
            return sz;
        case MfdRequest::ByDate:
        default:
            // The marker is worded as an end, since as a plain date it would read 31/12/2099.
            // "010124" with "311299" gives "01/01/2024 to the end of the MFD".
            return DateText(request.initialDate) + " to " +
                   (std::strcmp(request.finalDate, kEndOfMfd) == 0 ? std::string("the end of the MFD")
                                                                   : DateText(request.finalDate));
    }
}

// Compares only the fields that the kind uses; the others may differ without making the requests
// different.
bool SameRequest(const MfdRequest& a, const MfdRequest& b) {
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
        case MfdRequest::ByCOO:
            return a.firstCOO == b.firstCOO && a.lastCOO == b.lastCOO && a.user == b.user;
        case MfdRequest::ByDate:
            // DayOf reads six characters, so dates of another length are compared as text instead.
            if (std::strlen(a.initialDate) != 6 || std::strlen(a.finalDate) != 6 ||
                std::strlen(b.initialDate) != 6 || std::strlen(b.finalDate) != 6)
                return std::strcmp(a.initialDate, b.initialDate) == 0 &&
                       std::strcmp(a.finalDate, b.finalDate) == 0;
            // Days are compared rather than spellings, so 310224 and 020324 are the same day:
            // February 2024 has 29 days. The end marker stands for the end of the MFD and not for
            // a day, so both requests must have it or neither.
            return DayOf(a.initialDate) == DayOf(b.initialDate) &&
                   (std::strcmp(a.finalDate, kEndOfMfd) == 0) == (std::strcmp(b.finalDate, kEndOfMfd) == 0) &&
                   DayOf(a.finalDate) == DayOf(b.finalDate);
        // The whole MFD has no bounds, so equal kinds are enough.
        default:
            return true;
    }
}

}  // namespace

// Gives "" for any status but kNoPrinter and kFailed, which callers take as nothing to print.
std::string FailureText(int ret, const char* szPort, const SDownloadRecord& record) {
    const char* szWhat = ret == CDwProtocol::kNoPrinter ? "the printer did not answer"
                         : ret == CDwProtocol::kFailed  ? "the transfer failed"
                                                        : nullptr;
    if (!szWhat)
        return "";
    char sz[64];
    std::snprintf(sz, sizeof sz, " (status %d): ", ret);
    return std::string("tavrin: ") + szPort + ": " + szWhat + sz + Reason(record);
}

// Gives "" unless both requests were recorded and they differ. COO 10 to 20 of user 1, served by
// date, reads "the request for COO 10 to 20 of user 1 was served by date, as ...".
std::string WidenedText(const SDownloadRecord& record) {
    if (!record.bMfdAsked || !record.bMfdServed || SameRequest(record.mfdAsked, record.mfdServed))
        return "";
    const MfdRequest& asked = record.mfdAsked;
    const MfdRequest& served = record.mfdServed;
    std::string text = "tavrin: the request for " + RequestText(asked) + " was served ";
    if (asked.kind == MfdRequest::ByCOO && served.kind == MfdRequest::ByDate)
        text += "by date, ";
    text += "as " + RequestText(served) + "; the output file holds more than was asked for";
    // Only a COO request names a user; once it is served by date or whole, that limit is gone.
    if (asked.kind == MfdRequest::ByCOO && served.kind != MfdRequest::ByCOO)
        text += ", other users' documents perhaps among it";
    return text;
}

// Off a terminal nothing is printed, so a redirected stderr does not get the hint.
void HintUsage() {
    if (pc::stderrIsTerminal())
        std::fprintf(stderr,
                     "tavrin: see man tavrin; TAVRIN_COM1 to TAVRIN_COM4 wire the ports (a device, "
                     "tcp:HOST:PORT, rfc2217:HOST:PORT, sim, auto)\n");
}

// The order matters: the report is set up before the sinks lead to it, and the end handler is in
// place before signals are installed, so that an early stop request finds it.
void InstallRunReport(ProgressLine::Clock clock) {
    runReport.Install(clock);
    pc::setMessageSink(TellRunReport);
    pc::setFileNoticeSink(TellRunReport);
    pc::setEndHandler(EndRunFromOutside);
    pc::installEndSignals();
}

// The lambdas capture nothing and reach the global report, so the hooks hold no object that could
// go out of scope.
void HookRunReport() {
    SetProgressHook(Progress);
    SetRetryHook([](int nTry, int nTries) { runReport.ShowRetry(nTry, nTries); });
    SetBusyLineHook([] { runReport.ShowBusyLine(); });
    SetClosingWaitHook([] { runReport.ShowClosingWait(); });
}

void RunReport::Install(ProgressLine::Clock clock) {
    m_bTerminal = pc::stderrIsTerminal();
    // Off a terminal a ProgressLine is made all the same, one that draws no progress, so later
    // calls need no case of their own.
    if (m_bTerminal)
        m_lpProgress.reset(
            new ProgressLine(std::unique_ptr<ProgressOutput>(new StderrTerminal), true, clock));
    else
        m_lpProgress.reset(new ProgressLine(stderr, false, clock));
    if (m_bTerminal && !pc::host::stderrTakesEraseSequence())
        m_lpProgress->WithoutEraseSequence();
    m_clock = clock;
    // The start of the duration that Report hands on; without a clock both ends count as 0.
    m_nStartMs = clock ? clock() : 0;
}

// Keeps the type for a run that ends without a download, where ReportStatusAlone uses it.
void RunReport::WatchType(int nTipo) {
    m_nTipo = nTipo;
}

// The protocol and serial objects are borrowed: they must live until ForgetRunObjects is called or
// the process ends.
void RunReport::WatchRun(const CDwProtocol* lpProtocol, const char* szPort, int nTipo,
                         const CDosSerialInterface* lpSerial) {
    m_lpWatched = lpProtocol;
    m_lpSerial = lpSerial;
    // Lets a further download in the same process have its own report.
    m_bReported = false;
    m_szPort = szPort;
    m_nTipo = nTipo;
    // Drops the output of an earlier download, so WatchOutput has to be called after this method.
    m_szOutput.clear();
    m_lpStream = nullptr;
}

void RunReport::WatchOutput(const char* szName, COutputStream* lpStream) {
    m_szOutput = szName ? szName : "";
    m_lpStream = lpStream;
}

// To be called before the watched objects are destroyed. A Report that follows takes the path
// without a download.
void RunReport::ForgetRunObjects() {
    m_lpWatched = nullptr;
    m_lpSerial = nullptr;
    m_lpStream = nullptr;
    m_szOutput.clear();
}

// The figures come from the watched protocol, not from the text, so without one nothing is drawn.
void RunReport::ShowProgress(const char* szProgress) {
    if (!m_lpProgress || !m_lpWatched)
        return;
    const SDownloadRecord& r = m_lpWatched->Record();
    m_lpProgress->Show(szProgress, m_lpWatched->StoredBytes(), r.dwPartStart, r.dwPartSize, r.bClosing);
}

// May be called as often as the wait likes: Tick itself holds redraws to one every kTickMs.
void RunReport::ShowClosingWait() {
    if (m_lpProgress && m_lpWatched)
        m_lpProgress->Tick();
}

void RunReport::ShowRetry(int nTry, int nTries) {
    // Goes through pc::message, whose sink is Tell, so a progress line on the terminal is ended
    // first.
    if (m_bTerminal && m_lpWatched)
        pc::message("tavrin: %s: no answer from the printer, try %d of %d", m_szPort.c_str(), nTry, nTries);
}

void RunReport::ShowBusyLine() {
    if (m_bTerminal && m_lpWatched)
        pc::message(
            "tavrin: %s: the printer is still sending an interrupted transfer; waiting for it to stop",
            m_szPort.c_str());
}

// Also works before Install, when there is no progress line: the text then goes straight to
// stderr.
void RunReport::Tell(const char* szLine) {
    if (m_lpProgress && m_lpProgress->Terminal())
        m_lpProgress->Line(szLine);
    else
        std::fprintf(stderr, "%s\n", szLine);
}

std::string RunReport::LineNote(bool bClosingLoss) const {
    const std::size_t at = m_szPort.find("COM");
    // Takes the digit after "COM", so "COM2" gives 2; a name without it gives 0.
    const int com = at != std::string::npos && at + 3 < m_szPort.size() ? m_szPort[at + 3] - '0' : 0;
    const std::string note = pc::lineFailureNote(com, bClosingLoss);
    return note.empty() ? "" : "; " + note;
}

void RunReport::EndFromOutside(pc::EndCause cause, int nDetail) {
    // Set before MFDExit is reached, so that Report adds no failure line to the cause told here.
    m_bEndedFromOutside = true;
    if (cause == pc::EndCause::Signal) {
        const char* szName = pc::host::endRequestName(nDetail);
        const bool bPartial = m_lpWatched && m_lpWatched->StoredBytes() > 0;
        pc::message("tavrin: stopped by %s (status %d)%s", szName, kInterruptedStatus,
                    bPartial ? "; the partial output file is kept" : "");
    } else if (cause == pc::EndCause::PortRefused) {
        // As the port refused at open: its line alone, status 3, no output file.
        pc::message("%s", pc::endLine());
        // Has to come before MFDExit, which does not return.
        DiscardUnwrittenOutput();
        MFDExit(kPortRefusedStatus);
    } else if (*pc::endLine()) {
        // With an empty end line nothing is printed here, and the run ends with the status alone.
        const bool bPartial = m_lpWatched && m_lpWatched->StoredBytes() > 0;
        const std::string szNote = m_lpWatched ? LineNote(m_lpWatched->Record().bClosing) : "";
        pc::message("%s%s (status %d)%s", pc::endLine(), szNote.c_str(), kInterruptedStatus,
                    bPartial ? "; the partial output file is kept" : "");
    }
    MFDExit(kInterruptedStatus);
}

void RunReport::ReportStatusAlone(int ret) {
    RunEnd end;
    end.nStatus = ret;
    end.nTipo = m_nTipo;
    // The returned text is dropped, as no summary follows to carry it.
    TellFileFacts(end, TellRunReport);
}

void RunReport::Report(int ret) {
    if (m_bReported)
        return;
    // Set before the work starts: if an exception in the report leads back into MFDExit, the
    // report is not begun again.
    m_bReported = true;
    if (!m_lpWatched) {
        // No download: the report (when asked for) holds the status and the type alone.
        ReportStatusAlone(ret);
        return;
    }
    // The progress line shows its final figures before anything follows it.
    if (m_lpProgress)
        m_lpProgress->Close();
    const SDownloadRecord& r = m_lpWatched->Record();
    // A port whose wiring could not be opened has had its own line saying why.
    const bool bToldWhy = r.nFailure == SDownloadRecord::kPortNotOpened && pc::openFailureTold();
    if (!m_bEndedFromOutside && !bToldWhy) {
        const std::string szFailure = FailureText(ret, m_szPort.c_str(), r);
        if (!szFailure.empty())
            Tell((szFailure + LineNote(false)).c_str());
    }
    // Only a file that holds the download says how the request was served.
    const std::string szWidened = ret == CDwProtocol::kDone ? WidenedText(r) : "";
    if (!szWidened.empty())
        Tell(szWidened.c_str());
    // Every package the printer sent more than once: the copies the protocol saw, and those the
    // driver dropped with its buffer before the protocol could see them.
    SDownloadRecord summary = r;
    // Added to a copy, so the protocol's record stays as it was. With 2 copies seen by the
    // protocol and 3 dropped by the driver, the summary says 5 sent again.
    if (m_lpSerial)
        summary.nResent += m_lpSerial->CopiesDropped();
    std::string szNote;
    if (const unsigned long nOverruns = pc::receiveOverruns()) {
        char sz[64];
        std::snprintf(sz, sizeof sz, "%lu bytes lost to UART overruns", nOverruns);
        szNote = sz;
    }
    RunEnd end;
    end.nStatus = ret;
    end.nTipo = m_nTipo;
    end.lpRecord = &summary;
    end.nBytes = m_lpWatched->StoredBytes();
    end.nDurationMs = m_clock ? m_clock() - m_nStartMs : 0;
    end.szOutput = m_szOutput.empty() ? nullptr : m_szOutput.c_str();
    end.lpOutput = m_lpStream ? m_lpStream->ReadBackFile() : nullptr;
    end.bTerminal = m_lpProgress && m_lpProgress->Terminal();
    end.bEndedFromOutside = m_bEndedFromOutside;
    end.lpScan = profiler.LastScan().bScanned ? &profiler.LastScan() : nullptr;
    // Kept in a local because end.szPort points into its text until TellFileFacts has run.
    const std::string szLine = PortLineName(m_szPort.c_str());
    end.szPort = szLine.empty() ? nullptr : szLine.c_str();
    // The summary ends with the output file's size and digest.
    const std::string szFile = TellFileFacts(end, TellRunReport);
    if (!szFile.empty())
        szNote += (szNote.empty() ? "" : "; ") + szFile;
    // Comes last because the note needs the file facts, and the lines told above must stand before
    // the summary. Finish writes nothing when no piece was shown.
    if (m_lpProgress)
        m_lpProgress->Finish(summary, m_lpWatched->StoredBytes(), szNote);
}
