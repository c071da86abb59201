#include "front/mfdexit.h"

#include <cstdio>
#include <cstdlib>

#include "front/runreport.h"
#include "platform/dosfile.h"
#include "stream/dosoutputstream.h"

Profiler profiler;

namespace {

const char kResultFile[] = "TAVRIN.RET";
const char kWorkFile[] = "TAVRIN.TMP";

// Set while MFDExit writes the result file. The stream on TAVRIN.TMP ends the run through
// MFDExit(2) when that file cannot be created or has no room; such a second call must not try
// the same file again (it would fail again, without end).
bool bWritingResult = false;

ProcessEndRoutine processEnd = nullptr;

[[noreturn]] void EndProcess(int ret) {
    bWritingResult = false;
    if (processEnd)
        processEnd(ret);
    std::exit(ret);
}

}  // namespace

void SetProcessEnd(ProcessEndRoutine routine) {
    processEnd = routine;
}

void MFDExit(int ret) {
    // The progress line ends and the download's failure line and summary go out first.
    ReportRun(ret);
    if (bWritingResult) {
        // The stream has shown its message. No status can be recorded, and an old TAVRIN.RET
        // must not be read as this run's.
        std::remove(kResultFile);
        EndProcess(ret);
    }
    bWritingResult = true;

    char Ret[16];
    std::snprintf(Ret, sizeof Ret, "%d", ret);
    std::remove(kWorkFile);

    CDosOutputStream RetStream(kWorkFile);
    bool bWritten = RetStream.Open();
    if (bWritten) {
        bWritten = RetStream.Write(Ret);
        bWritten = RetStream.Close() && bWritten;
    }
    // rename replaces TAVRIN.RET in one step, so there is never a moment without one.
    if (!bWritten || pc::fileRename(kWorkFile, kResultFile) != 0) {
        std::remove(kWorkFile);
        std::remove(kResultFile);
    }
    EndProcess(ret);
}

// The progress line on a terminal (runreport.h); nothing is shown otherwise.
void Progress(char* szProgress) {
    ShowProgress(szProgress);
}

void AppendProgress(char* /*szProgress*/) {}
