// The end of a run, every way out of it, in one place.
//
// A run begins (main.cpp) by opening a missing standard stream on the null device, installing
// the signal handlers (a signal now only records a request to end: end_requests.h), making an
// exception that nothing catches end through MFDExitOnException, replacing TAVRIN.RET with the
// provisional status 1 (WriteProvisionalResult) and TAVRIN_REPORT's file with a provisional
// report, and setting memory aside for the end (ReserveMemoryForTheEnd). From then on TAVRIN.RET
// never holds an earlier run's status, and a run killed outright (SIGKILL, a crash, a power cut)
// leaves the 1 of a stopped transfer. Every other way out ends in MFDExit, which writes the true
// status into TAVRIN.RET and ends the process with the same code:
//
// 1. Normal end and error statuses. RunTavrin (tavrin.cpp) calls MFDExit(status) for each check
//    of the command line that fails (statuses 2, 4 to 12, stdout saying why), for /v, /? and
//    xpbin, and with the download's result (0 done, 1 failed, 2 no file, 3 no printer). The output
//    file's own test (stream/dosoutputstream.h) ends the run with status 2 through the same
//    MFDExit, installed as the stream's exit routine. A run that ends before the download is
//    watched has no download's facts: its report holds the status and the type alone.
// 2. A signal, a lost device, a port refused by its check. Each is recorded as a request and
//    served on the program's own stack when the machine next delivers (or at a safe point of a
//    profile rebuild): RunReport::EndFromOutside (runreport.cpp) tells its line and calls
//    MFDExit(1), or, for a port found held by another program, removes the output file that
//    nothing was written to and calls MFDExit(3), as for a port refused at open.
// 3. An exception. One that unwinds RunTavrin is caught in main: its stream, serial interface
//    and protocol object are gone, so runReport forgets them (ForgetRunObjects) and
//    MFDExitOnException tells one line and calls MFDExit(1). One that nothing catches reaches the
//    terminate handler, which ends the run the same way.
// 4. Out of memory. std::bad_alloc takes the exception's way with status 12 (that of too little
//    memory at the start); the reserve is given back first, so the end has room for its lines,
//    TAVRIN.RET and the report. When the end's own report runs out (reading the file back), the
//    run ends with status 12 all the same, its report holding the status alone, or, with no room
//    even for that, the provisional one.
//
// MFDExit(status) itself, in order:
//   a. A status 0 waits for the port's checks (awaitPortChecks): a port found in use, or another
//      request pending, ends the run there by way 2 rather than with a success.
//   b. beginEnding: from here a request to end is only recorded, so nothing cuts short the
//      writing of the result or the restoring of the device; a second MFDExit (from a routine the
//      end runs) ends the process at once with its own status.
//   c. runReport.Report: the progress line's last figures, the failure line of statuses 1 and 3,
//      the line of a widened MFD request, the damaged start sectors and the integrity line, the
//      summary, and the report of TAVRIN_REPORT (integrity.h).
//   d. ReleaseOutput: the output file's descriptors go back; the result file may need them.
//   e. TAVRIN.RET: the status as decimal text, through a new file synced and renamed over the old
//      one, or written over in place when no file can be made beside it; a line on stderr when
//      neither works (the exit code still says the status).
//   f. The process ends (std::exit, or the routine a test driver installs): the machine, a static
//      object in main, is taken down by the normal process end, which restores the host device's
//      settings and releases its lock.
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
RunReport runReport;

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
        runReport.Report(ret);
    } catch (...) {
        ret = TellException();
        try {
            runReport.ReportStatusAlone(ret);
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
    runReport.ShowProgress(szProgress);
}

void AppendProgress(char* /*szProgress*/) {}
