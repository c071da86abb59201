#include "profile/integrity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/host/sha256.h"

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

// Reads until the buffer is full or the source ends; the count read, -1 on a failure.
long ReadPiece(pc::ByteSource& source, unsigned char* lpBuffer, std::size_t size, std::string& why) {
    std::size_t got = 0;
    while (got < size) {
        const long n = source.readSome(lpBuffer + got, size - got, why);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return long(got);
}

class SectorScan {
  public:
    SectorScan(FileFacts& facts, SectorSink* lpSink) : m_facts(facts), m_lpSink(lpSink) {}

    void Take(const unsigned char* lpSector, long long offset) {
        Sector sector;
        std::memcpy(&sector, lpSector, kSectorSize);
        if (m_lpSink)
            m_lpSink->Take(sector, offset);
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
    SectorSink* m_lpSink;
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

FileFacts ReadFileFacts(pc::ByteSource& source, bool bScanMfd, bool bDigest, SectorSink* lpSink) {
    FileFacts facts;
    std::unique_ptr<unsigned char[]> lpBuffer(new unsigned char[kPieceSize]);
    pc::Sha256 digest;
    SectorScan scan(facts, lpSink);
    unsigned long long position = 0;
    for (;;) {
        std::string why;
        const long n = ReadPiece(source, lpBuffer.get(), kPieceSize, why);
        if (n < 0) {
            FileFacts failed;
            failed.szWhy = why;
            return failed;
        }
        const std::size_t got = std::size_t(n);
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
    scan.End();
    facts.bRead = true;
    facts.nSize = position;
    facts.bScanned = bScanMfd;
    if (bDigest)
        facts.szSha256 = digest.finish();
    return facts;
}

FileFacts ReadFileFacts(const char* szName, bool bScanMfd, bool bDigest, SectorSink* lpSink) {
    pc::InputFile file;
    std::string why;
    if (file.open(szName, why) != pc::ReadOutcome::Read) {
        FileFacts facts;
        facts.szWhy = why;
        return facts;
    }
    return ReadFileFacts(file, bScanMfd, bDigest, lpSink);
}

ProfileScan WholeMfdPlacing() {
    ProfileScan whole;
    whole.NoteAnchor(Profiler::kMFDOffset, 0);
    return whole;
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

std::string FileFactsJson(const FileFacts* lpFile, const ProfileScan* placing) {
    auto number = [](unsigned long long n) { return std::to_string(n); };
    const FileFacts* file = lpFile && lpFile->bRead ? lpFile : nullptr;
    const FileFacts* mfd = file && file->bScanned ? file : nullptr;
    std::string j;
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
            const bool placed = placing && placing->Place(long(offset), address);
            offsets += (i ? ", " : "") + std::to_string(offset);
            addresses += (i ? ", " : "") + (placed ? number(address) : std::string("null"));
        }
        offsets += "]";
        addresses += "]";
    }
    j += ", \"mfd_bad_offsets\": " + offsets;
    j += ", \"mfd_bad_addresses\": " + addresses;
    return j;
}
