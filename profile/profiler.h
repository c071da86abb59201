// PROFILER: the MFD profile of one printer.
//
// An MFD download file holds, from byte 524288 on (after the MF answer), the MFD as 256-byte
// sectors. A start sector (type byte 3) carries the COO, the date and time and the user number of
// what begins there. The profile "tavrin.bin" keeps one 13-byte StartSectorInfo per start sector
// (its address in the MFD, COO, date and time, user) so that a download by date or by COO can
// predict where in the MFD a range lies.
//
//   Sector           one 256-byte MFD sector as it lies in the file; reads the header fields.
//   StartSectorInfo  one profile entry, 13 bytes, the same bytes as in the file.
//   HeaderInfo       the 51-byte file header: the two serial numbers, creation and update times.
//   BottomInfo       the 4-byte trailer: CRC16 of the header, CRC16 of the entries.
//   Profiler         reads, checks, creates and extends the file and offers a cursor over the
//                    loaded entries; the program has one instance, `profiler` (front end).
//
// The file, every integer little-endian:
//   0            51      HeaderInfo
//   51           13 * N  N entries, in the order in which they were added
//   51 + 13 * N  2       CRC16 of the 51 header bytes
//   53 + 13 * N  2       CRC16 of the 13 * N entry bytes (0 when N is 0)
// N is not stored: it is (length - 55) / 13. A profile holds at most 5041 entries.
//
// Every change of "tavrin.bin" is made in memory and written once per operation, completely, to a
// unique temporary file beside it, synced, and renamed over "tavrin.bin" (pc::replaceFile), so no
// failure or power cut leaves the directory without a profile or with half of one. The profile is
// read from a regular file of at most the largest valid size, never through another user's link;
// anything else at the name reads as no profile. Operations report through their result; the
// only output is one stderr line when the name holds no readable profile or cannot be replaced.
//
// The records hold their dates as the plain 32-bit seconds count (the AbsoluteTimeRtc value)
// rather than as AbsoluteTimeRtc members: the packed records place them at unaligned offsets,
// where calling the time class's operations on them would be undefined. The accessors give and
// take AbsoluteTimeRtc.
#ifndef PROFILER_H
#define PROFILER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/readback.h"
#include "time/rtcclasses.h"
#include "time/types.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the MFD sector and profile records are read and written as little-endian host structures"
#endif

// One 256-byte MFD sector, exactly as it lies in the download file: filled by reading 256 bytes
// straight into it. No constructor, no other state.
//
//   byte 0       sector type (3: start sector)
//   bytes 1..4   COO, little-endian
//   bytes 5..7   bits 0..23 of the date and time, low byte first
//   byte 8       bits 0..6: bits 25..31 of the date and time (bit 7 unused)
//   byte 9       bit 7: bit 24 of the date and time; bits 0..6: bits 1..7 of the user
//   byte 10      bit 7: bit 0 of the user
//   bytes 254..255  CRC16 of bytes 0..253, little-endian
struct Sector {
    // True when the CRC16 of bytes 0..253 equals m_crc.
    bool IsOk() const;
    BYTE GetType() const;
    // True for a start sector (type byte 3), whatever its CRC: the profile takes it by its type.
    bool IsStart() const;
    DWORD GetCOO() const;
    AbsoluteTimeRtc GetData() const;
    BYTE GetUser() const;
    // Writes the date and time as DD/MM/YYYY HH:MM:SS into `data` (20 bytes) and returns it.
    char* GetData(char* data) const;

    BYTE m_buffer[254];
    WORD m_crc;
};
static_assert(sizeof(Sector) == 256, "a Sector is one 256-byte MFD sector");

#pragma pack(push, 1)

// One profile entry; its 13 bytes are the entry's form in the profile file.
struct StartSectorInfo {
    StartSectorInfo();  // all 13 bytes zero

    void Init(unsigned long address, unsigned long coo, AbsoluteTimeRtc data, unsigned char user);
    // The entry of start sector `sector`, placed at `address` in the MFD.
    void Init(unsigned long address, const Sector& sector);

    DWORD GetAddress() const { return m_address; }
    DWORD GetCOO() const { return m_coo; }
    AbsoluteTimeRtc GetData() const;
    BYTE GetUser() const { return m_user; }

    // The dump's column texts; each writes into the caller's buffer and returns it.
    char* GetAddress(char* buffer) const;  // "%08lX": 8 upper-case hex digits (9 bytes)
    char* GetCOO(char* buffer) const;      // "%06ld" of the COO read as signed 32-bit (12 bytes)
    char* GetData(char* buffer) const;     // DD/MM/YYYY HH:MM:SS (20 bytes)

    DWORD m_address;  // byte address of the start sector in the MFD, a multiple of 256
    DWORD m_coo;
    DWORD m_data;  // AbsoluteTimeRtc seconds
    BYTE m_user;
};
static_assert(sizeof(StartSectorInfo) == 13, "a profile entry is 13 bytes");

// The 51-byte header of the profile file.
struct HeaderInfo {
    HeaderInfo();  // all 51 bytes zero

    // Clear the field and copy at most 21 (printer) or 20 (MFD) characters.
    void SetSerieImpressora(const char* szSerie);
    void SetSerieMFD(const char* szSerie);
    void SetCreationDate(AbsoluteTimeRtc date);
    void SetAtualizationDate(AbsoluteTimeRtc date);

    // The stored texts. They are terminated within their fields whenever this program wrote the
    // header or Open(serial numbers) accepted it; a header loaded by Open() from a damaged file may
    // fill a field to its end, so read it with the field sizes below in that case.
    const char* GetSerieImpressora() const { return m_szSerieImpressora; }
    const char* GetSerieMFD() const { return m_szSerieMFD; }
    AbsoluteTimeRtc GetCreationDate() const;
    AbsoluteTimeRtc GetAtualizationDate() const;
    // DD/MM/YYYY HH:MM:SS into the caller's 20 bytes.
    char* GetCreationDate(char* buffer) const;
    char* GetAtualizationDate(char* buffer) const;

    static constexpr int kSerieImpressoraSize = 22;
    static constexpr int kSerieMFDSize = 21;

    char m_szSerieImpressora[kSerieImpressoraSize];
    char m_szSerieMFD[kSerieMFDSize];
    DWORD m_creationDate;      // AbsoluteTimeRtc seconds
    DWORD m_atualizationDate;  // AbsoluteTimeRtc seconds: creation or the last added entry
};
static_assert(sizeof(HeaderInfo) == 51, "the profile header is 51 bytes");

// The 4-byte trailer of the profile file.
struct BottomInfo {
    BottomInfo();  // both CRCs zero

    void SetCRC(WORD headerCrc, WORD bodyCrc);
    bool IsOk(WORD headerCrc, WORD bodyCrc) const;

    WORD m_headerCrc;
    WORD m_bodyCrc;
};
static_assert(sizeof(BottomInfo) == 4, "the profile trailer is 4 bytes");

#pragma pack(pop)

// The profile's text dump lists each entry on one line under this column line (both without
// their line ends): address, date and time, COO and user, as "%s  %s  %s  %03d".
extern const char kDumpColumns[];
std::string DumpLine(const StartSectorInfo& entry);

// What the last scan of a download file (New, Append(file)) met, for the front end to tell: the
// profile prints nothing itself. The scans decide on the type byte alone, so a start sector whose
// CRC fails is taken like any other; it is noted here. The scan also tells where in the MFD the
// file's sectors lie, as far as it could place them.
struct ProfileScan {
    // What the scan did with a damaged start sector.
    enum Taken {
        kAdded,      // added to the profile as read
        kKnown,      // matched a known entry by its date and time; the running address took its address
        kNotPlaced,  // before the first known start sector of a partial download: left out
        kNotAdded,   // the entry could not be added, and the scan ended there
    };
    struct DamagedStart {
        long offset;   // in the download file
        bool bPlaced;  // `address` is its MFD address
        DWORD address;
        Taken taken;
        StartSectorInfo entry;  // the fields as read; the address is that of the profile's rule
    };
    // From `offset` in the download file on, up to the next anchor, a sector at file offset x lies
    // at MFD address `address` + (x - `offset`).
    struct Anchor {
        long offset;
        DWORD address;
    };
    static constexpr std::size_t kMaxDamaged = 16;
    static constexpr std::size_t kMaxAnchors = 4096;

    bool bScanned = false;              // a download file was opened and scanned
    std::vector<Anchor> anchors;        // in file order, at most kMaxAnchors
    long nPlaceLimit = -1;              // >= 0: sectors from this offset on are not placed
    std::vector<DamagedStart> damaged;  // the first kMaxDamaged, in file order
    unsigned long nDamaged = 0;         // all of them

    // The MFD address of the sector at file offset `offset`; false when the scan did not place it.
    bool Place(long offset, DWORD& address) const;
    void Clear() { *this = ProfileScan(); }
    // Notes a start sector at `offset`: a damaged one is kept, and the anchor set where the MFD
    // address does not follow on from the previous anchor.
    void NoteDamaged(long offset, bool bPlaced, DWORD address, Taken taken, const StartSectorInfo& entry);
    void NoteAnchor(long offset, DWORD address);
};

class Profiler {
  public:
    // The most entries a profile holds: 13 * 5041 = 65533 bytes, one block below 64 KiB, and a
    // 16-bit count. A profile never grows past it.
    static constexpr WORD kMaxItems = 5041;
    // Where the MFD sectors of a download file begin, after the MF answer.
    static constexpr long kMFDOffset = 524288;

    Profiler();  // nothing loaded, header and trailer zero, cursor 0
    ~Profiler();
    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;

    // True when "tavrin.bin" can be opened for reading.
    bool IsThereProfile();

    // Loads the profile of this printer: true when the file's serial numbers equal the given ones
    // exactly and both CRCs hold. A profile of another printer, a damaged one (bad CRC, shorter
    // than 55 bytes, a short read, more than 5041 entries) is deleted and false returned. Every
    // false leaves nothing loaded.
    bool Open(const char* szSerieImpressora, const char* szSerieMFD);
    // Loads the profile without any check (for the dump): false only when the file cannot be
    // opened; never deletes. At most 5041 entries are loaded; missing bytes of a short file read
    // as zero.
    bool Open();
    // Releases the loaded entries.
    void Close();

    // Writes a new profile of this printer with no entries (55 bytes). Leaves nothing loaded.
    bool Create(const char* szSerieImpressora, const char* szSerieMFD);
    // Adds one entry at the end of the file and sets the update time; neither the serial numbers
    // nor the CRCs are tested. Closes the object first and leaves nothing loaded. False, with the
    // file as it was, when there is no profile, it is shorter than 55 bytes or cannot be read,
    // it already holds 5041 entries, or the new file cannot be written or renamed.
    bool Append(StartSectorInfo s);
    // Builds the profile anew from a whole-MFD download file, read back through what wrote it
    // (readback.h; null: there is none): a new header, then one entry per start sector in file
    // order, addressed by its offset from byte 524288, written once. False when there is no
    // download file (the empty profile is written), when the profile
    // cannot be written (the old one stays), or when an entry cannot be added (past 5041): the
    // scan stops there, so the profile holds the start sectors before it and never one with a gap
    // before it. A pending end request is served between sectors.
    bool New(const char* szSerieImpressora, const char* szSerieMFD, pc::ReadBack* lpDownload);
    // Adds the start sectors of a partial download (read back as New reads it) that the profile
    // does not know (matched by date
    // and time). The running address takes over the address of each known start sector met; start
    // sectors before the first known one have no known MFD address and are not added. Each added
    // entry takes part in the searches that follow; the profile is written once at the end when
    // anything was added. False when there is no download file, when an entry cannot be
    // added (the scan stops there, as in New) or the profile cannot be written. Leaves the
    // profile loaded unless it could not be written.
    bool Append(const char* szSerieImpressora, const char* szSerieMFD, pc::ReadBack* lpDownload);

    // Writes the loaded profile as text (CR LF line ends) into szFilename, opened as an output file
    // is (never through another user's link, never a non-file). False when nothing is loaded or
    // the file cannot be created or written whole. Leaves the cursor on the last entry.
    bool SaveToTxt(const char* szFilename);

    // The local date and time now.
    AbsoluteTimeRtc DataAtual();

    // The cursor over the loaded entries.
    void MoveFirst();
    void MoveLast();     // on the last entry; 0 when there are none
    void MoveNext();     // unchanged at the last entry
    void MovePrev();     // unchanged at the first entry
    bool IsBOF() const;  // on the first entry (or none loaded)
    bool IsEOF() const;  // on the last entry (or none loaded)
    // The current entry, or null when no entry is loaded.
    StartSectorInfo* GetStartSectorInfo();
    WORD GetItems() const { return m_nItems; }
    HeaderInfo* GetHeaderInfo() { return &m_HeaderInfo; }
    BottomInfo* GetBottomInfo() { return &m_BottomInfo; }
    bool IsOpen() const { return m_bOpen; }
    // What the last New or Append(file) met in its download file.
    const ProfileScan& LastScan() const { return m_scan; }

    static const char m_szFilename[];  // "tavrin.bin"

  private:
    void ReleaseEntries();
    // Writes header, the entries and the trailer (recomputing the CRCs) in place of "tavrin.bin";
    // false, with "tavrin.bin" as it was, when any step fails.
    bool WriteProfile(const StartSectorInfo* entries, WORD nItems);
    // A new header of this printer, created and updated now.
    void NewHeader(const char* szSerieImpressora, const char* szSerieMFD);
    // The profile's header (into m_HeaderInfo) and entries, for adding one more: false when there
    // is no profile, it is not one, or it is full.
    bool LoadForAppend(std::vector<StartSectorInfo>& entries);

    HeaderInfo m_HeaderInfo;
    std::unique_ptr<StartSectorInfo[]> m_lpSSInfo;
    BottomInfo m_BottomInfo;
    WORD m_nItems;
    bool m_bOpen;
    WORD m_index;
    ProfileScan m_scan;
};

#endif
