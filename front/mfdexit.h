// The end of every run, the progress hooks and the run's one profile object.
//
// MFDExit writes the status as decimal text into "TAVRIN.RET" (through a unique temporary file,
// synced and renamed over the old file, so a TAVRIN.RET is always there to read and survives a
// power cut; written over in place when no new file can be made beside it) and ends the process
// with the same code. No other routine ends the run. Before the
// result is written, a watched download's failure line and summary go to stderr (runreport.h).
//
// Before any other work a run replaces TAVRIN.RET with the provisional status 1, so that a run
// that never reaches MFDExit (SIGKILL, a crash, a power cut) never leaves an earlier run's 0.
#ifndef MFDEXIT_H
#define MFDEXIT_H

#include "front/runreport.h"
#include "profile/profiler.h"

[[noreturn]] void MFDExit(int ret);

// The status TAVRIN.RET holds while a run is under way: that of a stopped transfer.
const int kProvisionalStatus = 1;
// The status of a run that could not take TAVRIN.RET from an earlier one: that of a file that
// could not be created.
const int kResultNotWritten = 2;
// Replaces TAVRIN.RET with kProvisionalStatus (in place when no new file can be made beside it);
// the first thing a run does. When neither works the earlier file is removed; when that fails too
// the process ends at once with kResultNotWritten and one line on stderr, TAVRIN.RET untouched.
void WriteProvisionalResult();

// Ends the run through MFDExit for the exception being handled (or, from a terminate handler,
// the one nothing caught): one line on stderr, status 12 for std::bad_alloc (as too little memory
// at the start), 1 for any other. An exception while MFDExit reports the run ends it the same way.
[[noreturn]] void MFDExitOnException();
// Sets memory aside that MFDExitOnException gives back first, so that the end has room.
void ReserveMemoryForTheEnd();

// What ends the process once the result file is written: std::exit unless another routine is
// installed. Test and fuzz drivers install one that throws, so that they can run the program's
// checks many times in one process; the routine must not return.
typedef void (*ProcessEndRoutine)(int ret);
void SetProcessEnd(ProcessEndRoutine routine);

// Progress hooks: called with the text "%ld bytes recebidos..." before each piece of received
// data is stored (Progress), which shows it on the progress line when stderr is a terminal and
// nothing otherwise (runreport.h). AppendProgress does nothing and has no caller.
void Progress(char* szProgress);
void AppendProgress(char* szProgress);

// The run's objects that outlive every stack frame, since MFDExit ends the process without
// returning: the profile of the attached printer, used by the profile dump and the MFD downloads,
// and the run's report, which the end tells and writes (runreport.h).
extern Profiler profiler;
extern RunReport runReport;

#endif
