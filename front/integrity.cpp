#include "front/integrity.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "front/workfiles.h"
#include "platform/environment.h"
#include "platform/hostfile.h"
#include "platform/sha256.h"

namespace {

const std::size_t kSectorSize = sizeof(Sector);
// The piece read at a time: a whole number of sectors, so that a sector never straddles two.
const std::size_t kPieceSize = 1 << 20;
static_assert(kPieceSize % sizeof(Sector) == 0, "pieces hold whole sectors");
static_assert(Profiler::kMFDOffset % sizeof(Sector) == 0, "the MFD part begins on a sector boundary");
// Offsets shown on the line.
const std::size_t kShownOffsets = 5;

bool Erased(const unsigned char* lpSector) {
    for (std::size_t i = 0; i < kSectorSize; ++i)
        if (lpSector[i] != 0xFF)
            return false;
    return true;
}

// Reads until the buffer is full or the file ends; the count read.
std::size_t ReadPiece(std::FILE* file, unsigned char* lpBuffer, std::size_t size, bool& bError) {
    std::size_t got = 0;
    while (got < size) {
        const std::size_t n = std::fread(lpBuffer + got, 1, size - got, file);
        if (n == 0) {
            bError = std::ferror(file) != 0;
            break;
        }
        got += n;
    }
    return got;
}

class SectorScan {
  public:
    explicit SectorScan(FileFacts& facts) : m_facts(facts) {}

    void Take(const unsigned char* lpSector, long long offset) {
        Sector sector;
        std::memcpy(&sector, lpSector, kSectorSize);
        const bool bOk = sector.IsOk();
        if (!bOk && Erased(lpSector)) {
            if (m_nErasedRun++ == 0)
                m_erasedFrom = offset;
            return;
        }
        // Written sectors after erased ones: the erased ones were a hole in the MFD.
        for (unsigned long i = 0; i < m_nErasedRun; ++i) {
            ++m_facts.nSectors;
            Bad(m_erasedFrom + (long long)(i * kSectorSize));
        }
        m_nErasedRun = 0;
        ++m_facts.nSectors;
        if (!bOk)
            Bad(offset);
    }
    void End() { m_facts.nErased = m_nErasedRun; }

  private:
    void Bad(long long offset) {
        ++m_facts.nBad;
        if (m_facts.badOffsets.size() < FileFacts::kKeptOffsets)
            m_facts.badOffsets.push_back(offset);
    }

    FileFacts& m_facts;
    unsigned long m_nErasedRun = 0;
    long long m_erasedFrom = 0;
};

std::string Hex32(unsigned long long n) {
    char sz[24];
    std::snprintf(sz, sizeof sz, "0x%08llX", n);
    return sz;
}

std::string OffsetText(long long offset, const ProfileScan* placing) {
    std::string text = Hex32((unsigned long long)offset);
    DWORD address = 0;
    if (placing && placing->Place(long(offset), address))
        text += " (MFD address " + Hex32(address) + ")";
    return text;
}

// A JSON string of printer text: printable ASCII as it is, every other byte escaped.
std::string JsonText(const char* sz, std::size_t size) {
    std::string text = "\"";
    for (std::size_t i = 0; i < size && sz[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(sz[i]);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            text += esc;
        } else {
            text += char(c);
        }
    }
    return text + "\"";
}

// A serial number without the spaces that pad it to 20 characters; null when never read.
std::string JsonSerial(const char* sz, std::size_t size) {
    std::size_t length = strnlen(sz, size);
    if (length == 0)
        return "null";
    while (length > 0 && sz[length - 1] == ' ')
        --length;
    return JsonText(sz, length);
}

}  // namespace

std::string GroupedNumber(unsigned long long n) {
    std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

FileFacts ReadFileFacts(const char* szName, bool bScanMfd, bool bDigest) {
    FileFacts facts;
    std::FILE* file = std::fopen(szName, "rb");
    if (!file)
        return facts;
    std::unique_ptr<unsigned char[]> lpBuffer(new unsigned char[kPieceSize]);
    pc::Sha256 digest;
    SectorScan scan(facts);
    bool bError = false;
    unsigned long long position = 0;
    for (;;) {
        const std::size_t got = ReadPiece(file, lpBuffer.get(), kPieceSize, bError);
        if (got == 0)
            break;
        if (bDigest)
            digest.update(lpBuffer.get(), got);
        if (bScanMfd) {
            // The part of this piece that lies in the MFD part, whole sectors only.
            std::size_t at =
                position >= (unsigned long long)Profiler::kMFDOffset
                    ? 0
                    : std::size_t(std::min<unsigned long long>(Profiler::kMFDOffset - position, got));
            for (; at + kSectorSize <= got; at += kSectorSize)
                scan.Take(lpBuffer.get() + at, (long long)(position + at));
            facts.nTrailing = (unsigned long)(got - at);
        }
        position += got;
        if (got < kPieceSize)
            break;
    }
    std::fclose(file);
    if (bError)
        return FileFacts();
    scan.End();
    facts.bRead = true;
    facts.nSize = position;
    facts.bScanned = bScanMfd;
    if (bDigest)
        facts.szSha256 = digest.finish();
    return facts;
}

std::string IntegrityText(const FileFacts& facts, const ProfileScan* placing) {
    std::string text = "MFD: ";
    if (facts.nBad == 0) {
        text += GroupedNumber(facts.nSectors) + " sectors, all CRCs good";
    } else if (facts.nBad == 1) {
        text += "1 of " + GroupedNumber(facts.nSectors) + " sectors fails its CRC, at file offset " +
                OffsetText(facts.badOffsets.front(), placing);
    } else {
        text += GroupedNumber(facts.nBad) + " of " + GroupedNumber(facts.nSectors) +
                " sectors fail their CRC, the first at file offsets ";
        for (std::size_t i = 0; i < facts.badOffsets.size() && i < kShownOffsets; ++i)
            text += (i ? ", " : "") + OffsetText(facts.badOffsets[i], placing);
        if (facts.nBad > kShownOffsets)
            text += ", ...";
    }
    if (facts.nErased > 0)
        text += "; " + GroupedNumber(facts.nErased) + " erased sector" + (facts.nErased == 1 ? "" : "s") +
                " at the end carry no CRC";
    if (facts.nTrailing > 0)
        text += "; " + GroupedNumber(facts.nTrailing) + " bytes after the last whole sector";
    return text;
}

std::string DamagedStartText(const ProfileScan::DamagedStart& damaged) {
    char szCoo[16], szDate[24];
    std::string text = "MFD: the start sector at file offset " + Hex32((unsigned long long)damaged.offset);
    if (damaged.bPlaced)
        text += " (MFD address " + Hex32(damaged.address) + ")";
    text += ", COO " + std::string(damaged.entry.GetCOO(szCoo)) + " of user " +
            std::to_string(damaged.entry.GetUser()) + " at " + damaged.entry.GetData(szDate) +
            ", fails its CRC; ";
    switch (damaged.taken) {
        case ProfileScan::kAdded:
            text += "the profile took it as read";
            break;
        case ProfileScan::kKnown:
            text += "the profile matched it to a known start sector by its date and time";
            break;
        case ProfileScan::kNotPlaced:
            text += "the profile could not place it and left it out";
            break;
        case ProfileScan::kNotAdded:
            text += "the profile could not add it";
            break;
    }
    return text;
}

std::string ReportJson(const RunFacts& f) {
    auto number = [](unsigned long long n) { return std::to_string(n); };
    const SDownloadRecord* r = f.lpRecord;
    const FileFacts* file = f.lpFile && f.lpFile->bRead ? f.lpFile : nullptr;
    const FileFacts* mfd = file && file->bScanned ? file : nullptr;
    std::string j = "{";
    j += "\"status\": " + std::to_string(f.nStatus);
    j += ", \"provisional\": " + std::string(f.bProvisional ? "true" : "false");
    j += ", \"type\": " + (f.nTipo >= 0 && f.nTipo <= 3 ? std::to_string(f.nTipo) : std::string("null"));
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
    j += ", \"file_bytes\": " + (file ? number(file->nSize) : "null");
    j += ", \"sha256\": " + (file && !file->szSha256.empty() ? "\"" + file->szSha256 + "\"" : "null");
    j += ", \"mfd_sectors\": " + (mfd ? number(mfd->nSectors) : "null");
    j += ", \"mfd_erased_sectors\": " + (mfd ? number(mfd->nErased) : "null");
    j += ", \"mfd_bad_sectors\": " + (mfd ? number(mfd->nBad) : "null");
    std::string offsets = "null", addresses = "null";
    if (mfd) {
        offsets = addresses = "[";
        for (std::size_t i = 0; i < mfd->badOffsets.size(); ++i) {
            const long long offset = mfd->badOffsets[i];
            DWORD address = 0;
            const bool placed = f.lpPlacing && f.lpPlacing->Place(long(offset), address);
            offsets += (i ? ", " : "") + std::to_string(offset);
            addresses += (i ? ", " : "") + (placed ? number(address) : std::string("null"));
        }
        offsets += "]";
        addresses += "]";
    }
    j += ", \"mfd_bad_offsets\": " + offsets;
    j += ", \"mfd_bad_addresses\": " + addresses;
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
    // Only a file this run wrote into is read, and only when something is to be told of it.
    const bool bReadFile = end.lpRecord && end.szOutput && !end.bEndedFromOutside &&
                           (end.nStatus == CDwProtocol::kDone || end.nBytes > 0) &&
                           (bScan || end.bTerminal || bReport);

    FileFacts file;
    if (bReadFile)
        file = ReadFileFacts(end.szOutput, bScan, end.bTerminal || bReport);

    // Where the file's sectors lie in the MFD: as the profile's scan placed them, or, for a whole
    // MFD that no profile scanned, at their offsets from the MFD part's beginning.
    ProfileScan whole;
    const ProfileScan* placing = end.lpScan && end.lpScan->bScanned ? end.lpScan : nullptr;
    if (!placing && end.lpRecord && end.lpRecord->bWholeMFD && bMfd) {
        whole.NoteAnchor(Profiler::kMFDOffset, 0);
        placing = &whole;
    }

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
    WriteReport(facts, end.szOutput, tell);

    if (!file.bRead || file.szSha256.empty())
        return "";
    return "file " + std::to_string(file.nSize) + " bytes, SHA-256 " + file.szSha256;
}
