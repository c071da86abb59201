// tavrin-check: a download file that TAVRIN wrote, checked without a printer, years later.
//
// The file is read once (profile/integrity.h): its size and SHA-256, the CRC of every sector of
// its MFD part, and the start sectors it holds, taken as the profile takes them (by their type
// byte) and listed as its text dump lists them. What kind of download it holds is told as far as
// the file shows it:
//   - shorter than the MF (524288 bytes): not a download, or an MF cut short;
//   - exactly the MF's length: the MF alone (the MF download, or an MFD download that stopped
//     after its MF); the MF carries no CRC of its own, so only its length and digest are known;
//   - longer: the MF followed by an MFD part. Every MFD part begins with a start sector (a whole
//     MFD at address 0, a request by date or COO at the start sector its stretch begins with), and
//     its written sectors carry their CRCs; a part whose first written sector is no start sector,
//     or in which most written sectors fail their CRC, is no MFD;
//   - an MFD part closed by exactly three erased sectors is a whole MFD (those are the closing
//     sectors of the whole-MFD transfer): its sectors lie at their offsets from the part's
//     beginning, and their MFD addresses are told. A request by date or COO ends in six erased
//     sectors (it ran to the end of the MFD) or none; where it lies in the MFD the file does not say.
// Nothing is written anywhere; the file is only read.
#ifndef CHECK_CHECKFILE_H
#define CHECK_CHECKFILE_H

#include <string>
#include <vector>

#include "profile/integrity.h"

// The check's outcome, its exit status.
enum CheckStatus {
    kIntact = 0,        // nothing damaged found
    kDamaged = 1,       // sectors fail their CRC, or the last one is cut short
    kNotADownload = 2,  // not readable, or not a TAVRIN download
};

// What the file holds.
enum DownloadKind {
    kNone,      // not a download (or not read)
    kMfAlone,   // exactly the MF's length
    kMfAndMfd,  // the MF followed by an MFD part
};

struct CheckedStart {
    long long offset = 0;   // in the file
    StartSectorInfo entry;  // its address: the MFD address in a whole MFD, else 0
    bool bOk = true;        // its CRC holds
};

// One user's start sectors: how many, and the COO and date range they span.
struct UserRange {
    int nUser = 0;
    unsigned long nStarts = 0;
    DWORD cooFirst = 0, cooLast = 0;
    DWORD dateFirst = 0, dateLast = 0;  // AbsoluteTimeRtc seconds
};

struct CheckedFile {
    std::string szName;
    CheckStatus status = kNotADownload;
    DownloadKind kind = kNone;
    std::string szWhy;  // why it is no download; "" otherwise
    bool bWholeMfd = false;
    FileFacts facts;  // bScanned only for an MFD part
    std::vector<CheckedStart> starts;
    std::vector<UserRange> users;  // in the order each user's first start sector comes
};

// Reads and judges the file szName.
CheckedFile CheckFile(const char* szName);

// The report for people, every line ending in "\n":
//   FILE: the MF and an MFD part, a whole MFD, N bytes, SHA-256 X
//   MFD: ... (the download's own integrity line)
//   Start sectors: N; user 001: COO 000000 to 000399, DD/MM/YYYY HH:MM:SS to DD/MM/YYYY HH:MM:SS
//   Address   Data                 COO     User        (Offset in place of Address when the
//   00000000  22/12/2025 08:00:00  000000  001          MFD addresses are not known)
//   FILE: intact | N damaged sectors | not a TAVRIN download: why
std::string CheckText(const CheckedFile& file);

// The same as one JSON object on one line, its fields named as those of the run's report
// (TAVRIN_REPORT) where they tell the same facts.
std::string CheckJson(const CheckedFile& file);

#endif
