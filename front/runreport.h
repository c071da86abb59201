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

#include <memory>
#include <string>

#include "front/progress.h"
#include "platform/host/common/end_requests.h"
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

class CDosSerialInterface;
class COutputStream;

// The run's report: what it watches of the run (the download, its port and type, the output
// file, the UART driver under it), the progress line, and whether something outside ended the
// run. The run has one, runReport (mfdexit.h), which lives as long as the process: the end of
// the run reaches it from MFDExit, the protocol's hooks and the end handler, none of which can be
// handed an object; being static, it is there however early the memory runs out. It holds
// pointers to the run's objects, which live on RunTavrin's stack until the process ends (MFDExit
// never returns); an exception that unwinds that stack first makes it forget them, and the end
// then reads nothing through them.
class RunReport {
  public:
    // The progress line (shown only when stderr is a terminal) and the run's clock: `clock` gives
    // the machine's milliseconds, and the run's duration counts from now.
    void Install(ProgressLine::Clock clock);

    // The download type of the command line (the report gives 0 to 3, null otherwise), known
    // before the output file is tested and the download watched.
    void WatchType(int nTipo);

    // The download about to run, its command line checked: its protocol object, port name and
    // download type (0..3), and the UART driver under it (copies of packages it dropped count as
    // sent again in the summary).
    void WatchRun(const CDwProtocol* lpProtocol, const char* szPort, int nTipo,
                  const CDosSerialInterface* lpSerial = nullptr);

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

    // One line for the user on stderr; on a terminal it waits for the terminal only a short while.
    void Tell(const char* szLine);

    // A request to end the run from outside it, served on the program's own stack: a signal, a
    // lost device (each status 1), or a port its check refused (status 3, no output file). Tells
    // its line and ends the run through MFDExit.
    [[noreturn]] void EndFromOutside(pc::EndCause cause, int nDetail);

    // The end of a run with status `ret`: ends the progress line, prints the failure line for 1 and
    // 3, the damaged start sectors and the MFD's integrity line (integrity.h) and the summary, and
    // writes the report that TAVRIN_REPORT asks for. Does nothing the second time; without a
    // watched download only the report is written.
    void Report(int ret);

    // The report that TAVRIN_REPORT asks for with the status `ret` and the type alone, nothing read:
    // for a run whose Report could not be finished (the memory ran out).
    void ReportStatusAlone(int ret);

  private:
    // What the watched port's line adds to a failure line, after "; " ("" when nothing).
    std::string LineNote(bool bClosingLoss) const;

    std::unique_ptr<ProgressLine> m_lpProgress;  // from Install on
    ProgressLine::Clock m_clock = nullptr;
    long long m_nStartMs = 0;
    bool m_bTerminal = false;  // stderr is a terminal
    const CDwProtocol* m_lpWatched = nullptr;
    const CDosSerialInterface* m_lpSerial = nullptr;
    std::string m_szPort;
    int m_nTipo = -1;
    std::string m_szOutput;
    COutputStream* m_lpStream = nullptr;
    bool m_bReported = false;
    bool m_bEndedFromOutside = false;  // a signal or a lost device; its own line has been printed
};

// Installs runReport (RunReport::Install), the sinks that keep the platform's lines clear of its
// progress line, the end handler that it serves, and the signal handlers.
void InstallRunReport(ProgressLine::Clock clock);

// Points the protocol's hooks (progress, retry, busy line, closing wait) at runReport.
void HookRunReport();

#endif
