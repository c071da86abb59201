#include "front/integrity.h"

#include <cstdlib>
#include <cstring>

#include "front/workfiles.h"
#include "platform/host/common/environment.h"
#include "platform/host/common/readback_readers.h"
#include "platform/host/files.h"

namespace {

// A serial number without the spaces that pad it to 20 characters; null when never read.
std::string JsonSerial(const char* sz, std::size_t size) {
    std::size_t length = strnlen(sz, size);
    if (length == 0)
        return "null";
    // Runs after the null test, so a field of spaces alone gives an empty JSON string, not null.
    while (length > 0 && sz[length - 1] == ' ')
        --length;
    return JsonText(sz, length);
}

}  // namespace

std::string ReportJson(const RunFacts& f) {
    auto number = [](unsigned long long n) { return std::to_string(n); };
    const SDownloadRecord* r = f.lpRecord;
    std::string j = "{";
    j += "\"status\": " + std::to_string(f.nStatus);
    j += ", \"provisional\": " + std::string(f.bProvisional ? "true" : "false");
    j += ", \"type\": " + (f.nTipo >= 0 && f.nTipo <= 3 ? std::to_string(f.nTipo) : std::string("null"));
    j += ", \"port\": " + (f.szPort ? JsonText(f.szPort, std::strlen(f.szPort)) : std::string("null"));
    // Whether the whole MFD was asked for, or a request by date or COO served as the whole MFD:
    // unknown (null) while a request by date or COO has not reached its MFD command.
    const bool bWholeKnown = f.nTipo == 0 || f.nTipo == 3 || (r && (r->bWholeMFD || r->bMfdServed));
    const bool bWhole = f.nTipo == 0 || (r && r->bWholeMFD);
    j += ", \"whole_mfd\": " + std::string(!bWholeKnown ? "null" : bWhole ? "true" : "false");
    j += ", \"bytes\": " + (r ? number(f.nBytes) : "null");
    j += ", \"packages\": " + (r ? number(r->nPackages) : "null");
    j += ", \"packages_sent_again\": " + (r ? number(r->nResent) : "null");
    j += ", \"crc_errors\": " + (r ? number(r->nCrcErrors) : "null");
    j += ", \"duration_ms\": " + (r ? std::to_string(f.nDurationMs) : "null");
    j += ", \"serial_number\": " + (r ? JsonSerial(r->szSerie, sizeof r->szSerie) : "null");
    j += ", \"mfd_serial_number\": " + (r ? JsonSerial(r->szSerieMFD, sizeof r->szSerieMFD) : "null");
    j += FileFactsJson(f.lpFile, f.lpPlacing);
    // The file of a failed run holds only what came before the failure.
    const bool bFile = f.lpFile && f.lpFile->bRead;
    j += ", \"partial\": " + std::string(!bFile                            ? "null"
                                         : f.nStatus == CDwProtocol::kDone ? "false"
                                                                           : "true");
    return j + "}\n";
}

namespace {

// The variable that names the report file.
const char* const kReportVariable = pc::variableName(pc::Variable::Report);
// Damaged start sectors named one per line; the rest are counted on one more.
const std::size_t kShownStarts = 5;

// True when writing the report at szReport would replace the output file or a work file.
bool ReportWouldReplace(const char* szReport, const char* szOutput) {
    return NamesARunFile(szReport, szOutput) || (szOutput && std::strcmp(szReport, szOutput) == 0);
}

void WriteReport(const RunFacts& facts, const char* szOutput, LineSink tell) {
    const char* szReport = pc::environmentValue(pc::Variable::Report);
    if (!szReport || !*szReport)
        return;
    if (ReportWouldReplace(szReport, szOutput)) {
        tell(("tavrin: " + std::string(kReportVariable) + "=" + szReport +
              " names the output file or a work file; no report written")
                 .c_str());
        return;
    }
    const std::string json = ReportJson(facts);
    if (!pc::replaceFile(szReport, json.data(), json.size()))
        tell(("tavrin: " + std::string(kReportVariable) + ": the report could not be written to " + szReport)
                 .c_str());
}

}  // namespace

void WriteProvisionalReport(const char* szOutput) {
    RunFacts facts;
    facts.nStatus = kProvisionalReportStatus;
    facts.bProvisional = true;
    // Silent: a report that cannot be written is told once, at the end.
    WriteReport(facts, szOutput, [](const char*) {});
}

std::string TellFileFacts(const RunEnd& end, LineSink tell) {
    const bool bMfd = end.nTipo >= 0 && end.nTipo <= 2;
    const char* szReport = pc::environmentValue(pc::Variable::Report);
    const bool bReport = szReport && *szReport;
    const bool bScan = bMfd && end.nStatus == CDwProtocol::kDone;
    // Only a file this run wrote into is read, and only when something is to be told of it; the
    // partial file of a failed run too (what it holds is there, whatever ended the run).
    const bool bReadFile = end.lpRecord && end.szOutput &&
                           (end.nStatus == CDwProtocol::kDone || end.nBytes > 0) &&
                           (bScan || end.bTerminal || bReport);

    FileFacts file;
    // Through the descriptor that wrote it, never by its name again: the name may lead elsewhere
    // by now (renamed, a link or a FIFO put in its place), and on Windows the output's own handle
    // shares the file with no other open.
    if (bReadFile && end.lpOutput) {
        pc::ReadBackSource source(*end.lpOutput);
        file = ReadFileFacts(source, bScan, end.bTerminal || bReport);
    }

    // Where the file's sectors lie in the MFD: as the profile's scan placed them, or, for a whole
    // MFD that no profile scanned, at their offsets from the MFD part's beginning.
    const ProfileScan whole = WholeMfdPlacing();
    const ProfileScan* placing = end.lpScan && end.lpScan->bScanned ? end.lpScan : nullptr;
    if (!placing && end.lpRecord && end.lpRecord->bWholeMFD && bMfd)
        placing = &whole;

    if (end.lpScan && !end.bEndedFromOutside) {
        const ProfileScan& scan = *end.lpScan;
        for (std::size_t i = 0; i < scan.damaged.size() && i < kShownStarts; ++i)
            tell(DamagedStartText(scan.damaged[i]).c_str());
        if (scan.nDamaged > kShownStarts)
            tell(
                ("MFD: " + GroupedNumber(scan.nDamaged - kShownStarts) + " more start sectors fail their CRC")
                    .c_str());
    }
    if (bReadFile && bScan) {
        if (!file.bRead)
            tell(("MFD: " + std::string(end.szOutput) + " could not be read back to check its sectors")
                     .c_str());
        else if (file.nBad > 0 || end.bTerminal)
            tell(IntegrityText(file, placing).c_str());
    }

    RunFacts facts;
    facts.nStatus = end.nStatus;
    facts.nTipo = end.nTipo;
    facts.lpRecord = end.lpRecord;
    facts.nBytes = end.nBytes;
    facts.nDurationMs = end.nDurationMs;
    facts.lpFile = bReadFile ? &file : nullptr;
    facts.lpPlacing = placing;
    facts.szPort = end.szPort;
    WriteReport(facts, end.szOutput, tell);

    if (!file.bRead || file.szSha256.empty())
        return "";
    return std::string(end.nStatus == CDwProtocol::kDone ? "" : "partial ") + "file " +
           std::to_string(file.nSize) + " bytes, SHA-256 " + file.szSha256;
}
