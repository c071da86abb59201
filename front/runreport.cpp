#include "front/runreport.h"

#include <cstdio>
#include <memory>

#include "front/mfdexit.h"
#include "platform/host.h"
#include "platform/run_end.h"

namespace {

std::unique_ptr<ProgressLine> lpProgress;
const CDwProtocol* lpWatched = nullptr;
std::string szWatchedPort;
int nWatchedTipo = -1;
bool bReported = false;
bool bEndedFromOutside = false;  // a signal or a lost device; its own line has been printed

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
        default:
            return "no further reason known";
    }
}

[[noreturn]] void OnEndRequest(pc::EndCause cause, int nDetail) {
    bEndedFromOutside = true;
    if (cause == pc::EndCause::Signal) {
        const char* szName = pc::host::endRequestName(nDetail);
        const bool bPartial = lpWatched && lpWatched->StoredBytes() > 0;
        pc::message("tavrin: stopped by %s (status %d)%s", szName, kInterruptedStatus,
                    bPartial ? "; the partial output file is kept" : "");
    }
    MFDExit(kInterruptedStatus);
}

void ToStderr(const char* szLine) {
    if (lpProgress)
        lpProgress->Break();
    std::fprintf(stderr, "%s\n", szLine);
}

}  // namespace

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

void InstallRunReport(ProgressLine::Clock clock) {
    lpProgress.reset(new ProgressLine(stderr, pc::host::stderrIsTerminal(), clock));
    if (!pc::host::stderrTakesEraseSequence())
        lpProgress->WithoutEraseSequence();
    pc::setMessageSink(ToStderr);
    pc::setEndHandler(OnEndRequest);
    pc::host::installEndRequests();
}

void WatchRun(const CDwProtocol* lpProtocol, const char* szPort, int nTipo) {
    lpWatched = lpProtocol;
    bReported = false;
    szWatchedPort = szPort;
    nWatchedTipo = nTipo;
}

void ShowProgress(const char* szProgress) {
    if (!lpProgress || !lpWatched)
        return;
    const SDownloadRecord& r = lpWatched->Record();
    lpProgress->Show(szProgress, lpWatched->StoredBytes(), r.dwPartStart, r.dwPartSize);
}

void ReportRun(int ret) {
    if (bReported || !lpWatched)
        return;
    bReported = true;
    if (lpProgress)
        lpProgress->Break();
    const SDownloadRecord& r = lpWatched->Record();
    if (!bEndedFromOutside) {
        const std::string szFailure = FailureText(ret, szWatchedPort.c_str(), r);
        if (!szFailure.empty())
            std::fprintf(stderr, "%s\n", szFailure.c_str());
    }
    std::string szNote;
    if ((nWatchedTipo == 1 || nWatchedTipo == 2) && r.bWholeMFD)
        szNote = std::string("the request by ") + (nWatchedTipo == 1 ? "date" : "COO") +
                 " was served with the whole MFD (the profile could not narrow it)";
    if (lpProgress)
        lpProgress->Finish(r, lpWatched->StoredBytes(), szNote);
}
