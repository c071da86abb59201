#include "front/mfdexit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "front/runreport.h"
#include "platform/host/common/end_requests.h"
#include "platform/host/common/file_services.h"
#include "platform/host/common/messages.h"
#include "platform/host/common/port_checks.h"
#include "platform/host/files.h"
#include "stream/dosoutputstream.h"

Profiler profiler;

namespace {

const char kResultFile[] = "TAVRIN.RET";

// Set once MFDExit has begun: a second call (from a routine it runs) ends the process at once.
bool bEnding = false;

ProcessEndRoutine processEnd = nullptr;

// The status of a run that ran out of memory: that of too little memory at the start.
const int kOutOfMemoryStatus = 12;
// The status of a run ended by an error the program did not foresee: that of a failed transfer.
const int kUnforeseenStatus = 1;

// Memory set aside at the start and given back when the run ends on an exception, so that the
// end itself (its lines, TAVRIN.RET, the report) has room even when the memory ran out.
const std::size_t kEndReserve = 256 * 1024;
char* lpEndReserve = nullptr;

// The line and the status for the exception being handled (or, in a terminate handler, the one
// that was not caught).
int TellException() {
    delete[] lpEndReserve;
    lpEndReserve = nullptr;
    int status = kUnforeseenStatus;
    try {
        if (std::exception_ptr lpError = std::current_exception())
            std::rethrow_exception(lpError);
        pc::message("tavrin: the run was ended by an unforeseen error (status %d)", status);
    } catch (const std::bad_alloc&) {
        status = kOutOfMemoryStatus;
        pc::message("tavrin: out of memory (status %d)", status);
    } catch (const std::exception& error) {
        pc::message("tavrin: the run was ended by an unforeseen error: %s (status %d)", error.what(), status);
    } catch (...) {
        pc::message("tavrin: the run was ended by an unforeseen error (status %d)", status);
    }
    return status;
}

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

void ReserveMemoryForTheEnd() {
    if (!lpEndReserve)
        lpEndReserve = new (std::nothrow) char[kEndReserve];
}

void MFDExitOnException() {
    const int status = TellException();
    MFDExit(status);
}

void SetProcessEnd(ProcessEndRoutine routine) {
    processEnd = routine;
}

void WriteProvisionalResult() {
    // An earlier run's status must not outlast the start of this one: written over, else removed.
    if (WriteResult(kProvisionalStatus) || pc::removeFile(kResultFile))
        return;
    pc::fileNotice(
        "tavrin: %s holds an earlier status and can be neither replaced nor removed; "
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
    // The progress line ends and the download's failure line and summary go out first. Reading
    // the file back may find the memory gone: the run then ends with that status, still written.
    try {
        ReportRun(ret);
    } catch (...) {
        ret = TellException();
        try {
            ReportStatusAlone(ret);
        } catch (...) {
            // No room even for that: the report stays the provisional one.
        }
    }
    // The output file is done with; its descriptors may be all the result file has left.
    ReleaseOutput();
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
