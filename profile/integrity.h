// What a download file holds, read back in one pass: its size and SHA-256, and the CRC of every
// sector of its MFD part. The run's end tells it for the file just written (front/integrity.h),
// tavrin-check for a stored one.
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
// the CRC scan, the digest and a caller's look at each sector share it. Nothing here changes a
// file, the status or stdout.
#ifndef PROFILE_INTEGRITY_H
#define PROFILE_INTEGRITY_H

#include <cstddef>
#include <string>
#include <vector>

#include "platform/host/files.h"
#include "profile/profiler.h"

struct FileFacts {
    // The most bad-sector offsets kept; the count goes on past it.
    static constexpr std::size_t kKeptOffsets = 1000;

    bool bRead = false;                 // the file was read to its end
    std::string szWhy;                  // why it was not, when it was not
    unsigned long long nSize = 0;       // its length in bytes
    std::string szSha256;               // 64 hex digits; "" when not asked for or not read
    bool bScanned = false;              // the MFD part was scanned
    unsigned long nSectors = 0;         // written sectors of the MFD part, each checked
    unsigned long nErased = 0;          // erased sectors at its end
    unsigned long nBad = 0;             // sectors whose CRC fails
    std::vector<long long> badOffsets;  // file offsets of the first kKeptOffsets of them
    unsigned long nTrailing = 0;        // bytes after the last whole sector
};

// Looks at each whole sector of the MFD part as the pass reads it, in file order.
class SectorSink {
  public:
    virtual ~SectorSink() = default;
    virtual void Take(const Sector& sector, long long offset) = 0;
};

// Reads `source` once from its start: its size always, the SHA-256 when bDigest, the MFD part's
// sectors when bScanMfd (each shown to lpSink as well, when given). bRead false, with szWhy, when
// the source fails before its end; nothing else is kept then.
FileFacts ReadFileFacts(pc::ByteSource& source, bool bScanMfd, bool bDigest, SectorSink* lpSink = nullptr);
// The same for the file szName, opened for reading as pc::InputFile opens it.
FileFacts ReadFileFacts(const char* szName, bool bScanMfd, bool bDigest, SectorSink* lpSink = nullptr);

// Where the sectors of a whole MFD lie: at their offsets from the MFD part's beginning.
ProfileScan WholeMfdPlacing();

// The line for a scanned MFD part, without its line end:
//   "MFD: 2,924 sectors, all CRCs good"
//   "MFD: 3 of 2,924 sectors fail their CRC, the first at file offsets 0x0009A300 (MFD address
//    0x0001A300), ..."
// with at most 5 offsets, each with its MFD address where `placing` places it (null: none), and
// the erased sectors at the end and a trailing piece named after it.
std::string IntegrityText(const FileFacts& facts, const ProfileScan* placing);

// The line for a damaged start sector that the profile's scan met, without its line end.
std::string DamagedStartText(const ProfileScan::DamagedStart& damaged);

// The file's fields of the run's report, each led by ", ": file_bytes, sha256, mfd_sectors,
// mfd_erased_sectors, mfd_bad_sectors, mfd_bad_offsets, mfd_bad_addresses. Null where the file
// was not read (lpFile null or not bRead) or its MFD part not scanned; an address is null where
// `placing` does not place its sector.
std::string FileFactsJson(const FileFacts* lpFile, const ProfileScan* placing);

// A JSON string of printer or file-name text: printable ASCII as it is, every other byte escaped.
std::string JsonText(const char* sz, std::size_t size);

// "2,924".
std::string GroupedNumber(unsigned long long n);

#endif
