// What the run tells the user on stderr beyond the program's own messages on stdout, and how it
// ends when something outside it ends it.
//
// - Progress: the progress line and the summary on a terminal (progress.h).
// - An MFD request by COO or by date that the profile widened gets one line saying how it was
//   served, on a terminal or not.
// - A download that ends with status 3 or 1 gets one line with the reason the protocol knows: no
//   answer, a refused command, silence after package N, a package out of sequence; none when the
//   port could not be opened and the platform's own line has said why. On a terminal each further
//   connection test is told as it begins.
// - SIGINT, SIGTERM and SIGHUP end the run with status 1, as a failed transfer does: the partial
//   output file is kept, the device's settings are restored and its lock released (the machine
//   is taken down by the normal process end), and TAVRIN.RET is written by MFDExit.
// - A port that its check (port_checks.h) finds held open by another program without a lock ends the
//   run with status 3, its line alone on stderr and no output file, as a port refused at open.
// - A device lost during the run ends it at once with status 1: the platform's line that says it
//   was lost, completed as the signal lines are ("(status 1); the partial output file is kept").
// Statuses, stdout and files are those of the run either way.
#ifndef RUNREPORT_H
#define RUNREPORT_H

#include <string>

#include "front/progress.h"
#include "protocol/dwprot.h"

// The status of a run ended by SIGINT, SIGTERM or SIGHUP, or by a lost device.
const int kInterruptedStatus = 1;
// The status of a run whose port a check found in use by another program once the run was under
// way: that of a port refused at open (the printer did not answer).
const int kPortRefusedStatus = CDwProtocol::kNoPrinter;

// The line for a download that ended with `ret` (1 or 3) on port szPort; "" for other statuses.
std::string FailureText(int ret, const char* szPort, const SDownloadRecord& record);

// The line for an MFD request by COO or by date that was served otherwise than it was asked: by
// date in place of COO, from an earlier COO or day, to the end of the MFD, or as the whole MFD;
// "" when it was served as asked or no MFD command was sent.
std::string WidenedText(const SDownloadRecord& record);

// After the usage text of a wrong command line: when stderr is a terminal, one line pointing to
// the manual page and the variables that wire the ports. stdout is left as it is.
void HintUsage();

// Installs the signal handlers, the handler that ends a run on a signal or a lost device, and the
// sink that keeps the platform's lines clear of the progress line. `clock` gives the machine's
// milliseconds; the progress line is shown only when stderr is a terminal.
void InstallRunReport(ProgressLine::Clock clock);

// The download type of the command line (the report gives 0 to 3, null otherwise), known before
// the output file is tested and the download watched.
void WatchType(int nTipo);

class CDosSerialInterface;

// The download about to run, its command line checked: its protocol object, port name and download type
// (0..3), and the UART driver under it (copies of packages it dropped count as sent again in the summary).
void WatchRun(const CDwProtocol* lpProtocol, const char* szPort, int nTipo,
              const CDosSerialInterface* lpSerial = nullptr);

class COutputStream;

// The output file of the watched download, for the integrity line, the summary and the report:
// its name, and the stream that writes it, through which it is read back.
void WatchOutput(const char* szName, COutputStream* lpStream);

// The run's objects are gone: an exception unwound them before the run could end. The end then
// reports the status and the download type alone, and reads nothing through them.
void ForgetRunObjects();

// The Progress hook's work: the line, when shown.
void ShowProgress(const char* szProgress);

// The Retry hook's work: on a terminal, one line as each further connection test begins.
void ShowRetry(int nTry, int nTries);

// The busy-line hook: on a terminal, the line that says the connection test waits for the
// printer to stop sending an interrupted transfer.
void ShowBusyLine();

// The ClosingWait hook's work: the progress line's clock goes on.
void ShowClosingWait();

// The end of a run with status `ret`: ends the progress line, prints the failure line for 1 and
// 3, the damaged start sectors and the MFD's integrity line (integrity.h) and the summary, and
// writes the report that TAVRIN_REPORT asks for. Does nothing the second time; without a watched
// download only the report is written.
void ReportRun(int ret);

// The report that TAVRIN_REPORT asks for with the status `ret` and the type alone, nothing read:
// for a run whose ReportRun could not be finished (the memory ran out).
void ReportStatusAlone(int ret);

#endif
