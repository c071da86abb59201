#include "front/mfdexit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "front/runreport.h"
#include "platform/hostfile.h"
#include "platform/run_end.h"
#include "stream/dosoutputstream.h"

Profiler profiler;

namespace {

const char kResultFile[] = "TAVRIN.RET";

// Set once MFDExit has begun: a second call (from a routine it runs) ends the process at once.
bool bEnding = false;

ProcessEndRoutine processEnd = nullptr;

[[noreturn]] void EndProcess(int ret) {
    bEnding = false;
    if (processEnd)
        processEnd(ret);
    std::exit(ret);
}

// Replaces TAVRIN.RET with the status as decimal text; where no new file can be made beside it
// (a directory that takes no new file, no descriptor to spare, a full disk), the file there is
// written over in place.
bool WriteResult(int ret) {
    char Ret[16];
    const int length = std::snprintf(Ret, sizeof Ret, "%d", ret);
    return pc::replaceFile(kResultFile, Ret, std::size_t(length)) ||
           pc::overwriteFile(kResultFile, Ret, std::size_t(length));
}

}  // namespace

void SetProcessEnd(ProcessEndRoutine routine) {
    processEnd = routine;
}

void WriteProvisionalResult() {
    // An earlier run's status must not outlast the start of this one: written over, else removed.
    if (WriteResult(kProvisionalStatus) || pc::removeFile(kResultFile))
        return;
    pc::fileNotice("tavrin: %s holds an earlier status and can be neither replaced nor removed; "
                   "nothing done (status %d)",
                   kResultFile, kResultNotWritten);
    EndProcess(kResultNotWritten);
}

void MFDExit(int ret) {
    if (bEnding)
        EndProcess(ret);
    // No success while a check of the port is under way or has found it may not be used: a
    // refusal served here ends the run with its own status instead.
    if (ret == 0)
        pc::awaitPortChecks();
    bEnding = true;
    // From here on a signal is only recorded: nothing cuts the result file or the device short.
    pc::beginEnding();
    // The progress line ends and the download's failure line and summary go out first.
    ReportRun(ret);
    // The result file is not an output file: no space test, a temporary file of its own, synced
    // and renamed over the old one. When it cannot be written the exit code still says the status.
    if (!WriteResult(ret))
        pc::fileNotice("tavrin: %s could not be written (status %d)", kResultFile, ret);
    EndProcess(ret);
}
// The progress line on a terminal (runreport.h); nothing is shown otherwise.
void Progress(char* szProgress) {
    ShowProgress(szProgress);
}

void AppendProgress(char* /*szProgress*/) {}
