// What a download left in its output file, told at the run's end: the file's size and SHA-256
// for the summary and the report, and the CRC of every sector of the MFD part.
//
// An MFD download file holds the MF answer and then, from byte 524288 on, the MFD as 256-byte
// sectors, each carrying the CRC16 of its first 254 bytes in its last two. The package CRC only
// protects the wire: a sector damaged in the printer's own memory arrives intact, and only its
// own CRC shows it. Erased sectors (every byte 0xFF) carry no CRC; those at the end of the file
// (the closing sectors of a transfer, the unused part of a physical MFD) are counted apart. An
// erased sector with written ones after it is counted as failing its CRC: the MFD is written in
// order, so a hole in it is damage.
//
// One pass reads the file in pieces of a fixed size, so memory stays flat whatever its length;
// the CRC scan and the digest share it. Nothing here changes a file, the status or stdout.
#ifndef INTEGRITY_H
#define INTEGRITY_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "profile/profiler.h"
#include "protocol/dwprot.h"

struct FileFacts {
    // The most bad-sector offsets kept; the count goes on past it.
    static constexpr std::size_t kKeptOffsets = 1000;

    bool bRead = false;                 // the file was read to its end
    unsigned long long nSize = 0;       // its length in bytes
    std::string szSha256;               // 64 hex digits; "" when not asked for or not read
    bool bScanned = false;              // the MFD part was scanned
    unsigned long nSectors = 0;         // written sectors of the MFD part, each checked
    unsigned long nErased = 0;          // erased sectors at its end
    unsigned long nBad = 0;             // sectors whose CRC fails
    std::vector<long long> badOffsets;  // file offsets of the first kKeptOffsets of them
    unsigned long nTrailing = 0;        // bytes after the last whole sector
};

// Reads szName once: its size always, the SHA-256 when bDigest, the MFD part's sectors when
// bScanMfd. bRead false (and no digest) when the file cannot be opened or read to its end.
FileFacts ReadFileFacts(const char* szName, bool bScanMfd, bool bDigest);

// The line for a scanned MFD part, without its line end:
//   "MFD: 2,924 sectors, all CRCs good"
//   "MFD: 3 of 2,924 sectors fail their CRC, the first at file offsets 0x0009A300 (MFD address
//    0x0001A300), ..."
// with at most 5 offsets, each with its MFD address where `placing` places it (null: none), and
// the erased sectors at the end and a trailing piece named after it.
std::string IntegrityText(const FileFacts& facts, const ProfileScan* placing);

// The line for a damaged start sector that the profile's scan met, without its line end.
std::string DamagedStartText(const ProfileScan::DamagedStart& damaged);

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
};

// The report as one JSON object and a line end. Facts that the run does not have are null.
std::string ReportJson(const RunFacts& facts);

// "2,924".
std::string GroupedNumber(unsigned long long n);

#endif

// The end of a run, as the run report knows it.
struct RunEnd {
    int nStatus = 0;
    int nTipo = -1;                             // the download type 0..3; -1: no download was watched
    const SDownloadRecord* lpRecord = nullptr;  // null: no download was watched
    unsigned long nBytes = 0;                   // bytes stored
    long long nDurationMs = 0;
    const char* szOutput = nullptr;       // the output file; null: none
    bool bTerminal = false;               // stderr is a terminal
    bool bEndedFromOutside = false;       // a signal or a lost device ended the run
    const ProfileScan* lpScan = nullptr;  // what the profile's scan of this run's file met; null: none
};

// The file's part of the run's end. Reads the output file of a download that stored something
// (not when the run was ended from outside: its file may be incomplete), tells `tell` (one call a line,
// without its line end) the lines of the damaged start sectors the profile took, the integrity line of an MFD
// download that ended with status 0 (always when sectors fail, otherwise only on a terminal), writes the
// report when TAVRIN_REPORT names a file, and returns what the summary ends with ("file N bytes, SHA-256
// ..."; "" when the file was not read). The status, stdout and the run's files are not touched.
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
