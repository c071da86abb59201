// What a download left in its output file, told at the run's end: the damaged start sectors the
// profile took, the integrity line of the MFD part (the pass itself: profile/integrity.h), the
// file's size and SHA-256 for the summary, and the report that TAVRIN_REPORT asks for. Nothing
// here changes a file, the status or stdout.
#ifndef INTEGRITY_H
#define INTEGRITY_H

#include <string>

#include "platform/host/readback.h"
#include "profile/integrity.h"
#include "protocol/dwprot.h"

// Everything the run's report says.
struct RunFacts {
    int nStatus = 0;
    bool bProvisional = false;  // written as the run begins: it has not ended
    int nTipo = -1;             // the download type 0..3; -1: the run was no download
    const SDownloadRecord* lpRecord = nullptr;
    unsigned long nBytes = 0;  // bytes stored
    long long nDurationMs = 0;
    const FileFacts* lpFile = nullptr;       // null: the output file was not read
    const ProfileScan* lpPlacing = nullptr;  // where the bad sectors lie in the MFD; null: unknown
    const char* szPort = nullptr;            // the line the run's port led to; null: none was open
};

// The report as one JSON object and a line end. Facts that the run does not have are null.
std::string ReportJson(const RunFacts& facts);

// The end of a run, as the run report knows it.
struct RunEnd {
    int nStatus = 0;
    int nTipo = -1;                             // the download type 0..3; -1: no download was watched
    const SDownloadRecord* lpRecord = nullptr;  // null: no download was watched
    unsigned long nBytes = 0;                   // bytes stored
    long long nDurationMs = 0;
    const char* szOutput = nullptr;       // the output file's name; null: none
    pc::ReadBack* lpOutput = nullptr;     // the output file as written; null: it cannot be read back
    bool bTerminal = false;               // stderr is a terminal
    bool bEndedFromOutside = false;       // a signal or a lost device ended the run
    const ProfileScan* lpScan = nullptr;  // what the profile's scan of this run's file met; null: none
    const char* szPort = nullptr;         // the line the run's port led to; null: none was open
};

// The file's part of the run's end. Reads the output file (through lpOutput, never by its name) of
// a download that stored something (the partial file of a failed run too, marked as such in the
// report and the summary), tells `tell` (one call a line, without its line end) the lines of the
// damaged start sectors the profile took, the integrity line of an MFD download that ended with
// status 0 (always when sectors fail, otherwise only on a terminal), writes the report when
// TAVRIN_REPORT names a file, and returns what the summary ends with ("file N bytes, SHA-256 ...",
// "partial file ..." for a failed run; "" when the file was not read). The status, stdout and the
// run's files are not touched.
typedef void (*LineSink)(const char* szLine);
std::string TellFileFacts(const RunEnd& end, LineSink tell);

// The status of the report a run writes as it begins, until its end replaces it: that of a
// stopped transfer.
const int kProvisionalReportStatus = 1;
// When TAVRIN_REPORT names a file: replaces it with the report of a run that has not ended
// ("status": 1, "provisional": true, every other fact null), so that a run killed before its end
// never leaves an earlier run's report in place. szOutput is the output file the command line
// names (null: none); the report is refused it and the work files as at the end, where the
// refusal or a failure to write is told.
void WriteProvisionalReport(const char* szOutput);

#endif
