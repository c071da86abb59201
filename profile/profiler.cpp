// The MFD profile: sector view, profile entries, the profile file and its text dump.
#include "profile/profiler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "platform/host/common/end_requests.h"
#include "platform/host/common/file_services.h"
#include "platform/host/common/port_checks.h"
#include "platform/host/common/readback_readers.h"
#include "platform/host/files.h"
#include "time/today.h"

namespace {

const long kHeaderSize = sizeof(HeaderInfo);
const long kEntrySize = sizeof(StartSectorInfo);
const long kBottomSize = sizeof(BottomInfo);
// Header and trailer: the shortest file that can be a profile.
const long kEmptyProfileSize = kHeaderSize + kBottomSize;
const BYTE kStartSectorType = 3;

AbsoluteTimeRtc MakeTime(DWORD seconds) {
    AbsoluteTimeRtc t;
    t = static_cast<unsigned long>(seconds);
    return t;
}

char* FormatTime(DWORD seconds, char* buffer) {
    CalendarRtc cal;
    cal = MakeTime(seconds);
    return cal.DateTime(buffer);
}

// The number of entries a profile file of `length` bytes holds: (length - 55) / 13, and 0 for a
// file too short to hold header and trailer.
long EntriesForLength(long length) {
    if (length < kEmptyProfileSize) {
        return 0;
    }
    return (length - kEmptyProfileSize) / kEntrySize;
}

WORD BodyCrc(const StartSectorInfo* entries, long nItems) {
    if (nItems == 0) {
        return 0;
    }
    return CCRC::CalcCRC16(entries, static_cast<unsigned int>(nItems * kEntrySize));
}

// True when the serial number stored in a header field equals `szSerie` exactly. A field with no
// zero byte within it was not written by this program and matches nothing.
bool SerieEquals(const char* field, size_t fieldSize, const char* szSerie) {
    size_t length = strnlen(field, fieldSize);
    if (length == fieldSize) {
        return false;
    }
    return std::strlen(szSerie) == length && std::memcmp(field, szSerie, length) == 0;
}

void CopySerie(char* field, size_t fieldSize, const char* szSerie) {
    std::memset(field, 0, fieldSize);
    if (szSerie != nullptr) {
        std::memcpy(field, szSerie, strnlen(szSerie, fieldSize - 1));
    }
}

}  // namespace

// ---- Sector ----------------------------------------------------------------------------------

bool Sector::IsOk() const {
    return CCRC::CalcCRC16(m_buffer, sizeof(m_buffer)) == m_crc;
}

BYTE Sector::GetType() const {
    return m_buffer[0];
}

DWORD Sector::GetCOO() const {
    return static_cast<DWORD>(m_buffer[1]) | static_cast<DWORD>(m_buffer[2]) << 8 |
           static_cast<DWORD>(m_buffer[3]) << 16 | static_cast<DWORD>(m_buffer[4]) << 24;
}

AbsoluteTimeRtc Sector::GetData() const {
    // Bits 24..31 are packed across bytes 8 and 9: bit 7 of byte 8 is not part of the time.
    BYTE top = static_cast<BYTE>((m_buffer[8] << 1) | (m_buffer[9] >> 7));
    DWORD seconds = static_cast<DWORD>(m_buffer[5]) | static_cast<DWORD>(m_buffer[6]) << 8 |
                    static_cast<DWORD>(m_buffer[7]) << 16 | static_cast<DWORD>(top) << 24;
    return MakeTime(seconds);
}

bool Sector::IsStart() const {
    return GetType() == kStartSectorType;
}

BYTE Sector::GetUser() const {
    return static_cast<BYTE>((m_buffer[9] << 1) | (m_buffer[10] >> 7));
}

char* Sector::GetData(char* data) const {
    CalendarRtc cal;
    cal = GetData();
    return cal.DateTime(data);
}

// ---- ProfileScan -----------------------------------------------------------------------------

bool ProfileScan::Place(long offset, DWORD& address) const {
    if (nPlaceLimit >= 0 && offset >= nPlaceLimit)
        return false;
    // The last anchor at or before the offset.
    const Anchor* lpAnchor = nullptr;
    std::size_t low = 0, high = anchors.size();
    while (low < high) {
        const std::size_t mid = (low + high) / 2;
        if (anchors[mid].offset <= offset) {
            lpAnchor = &anchors[mid];
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (lpAnchor == nullptr)
        return false;
    address = lpAnchor->address + DWORD(offset - lpAnchor->offset);
    return true;
}

void ProfileScan::NoteDamaged(long offset, bool bPlaced, DWORD address, Taken taken,
                              const StartSectorInfo& entry) {
    ++nDamaged;
    if (damaged.size() < kMaxDamaged)
        damaged.push_back(DamagedStart{offset, bPlaced, bPlaced ? address : 0, taken, entry});
}

void ProfileScan::NoteAnchor(long offset, DWORD address) {
    if (nPlaceLimit >= 0)
        return;
    DWORD followed = 0;
    if (Place(offset, followed) && followed == address)
        return;  // the running address goes on as before
    if (anchors.size() >= kMaxAnchors) {
        nPlaceLimit = offset;  // past this many jumps the rest of the file is not placed
        return;
    }
    anchors.push_back(Anchor{offset, address});
}

// ---- StartSectorInfo -------------------------------------------------------------------------

StartSectorInfo::StartSectorInfo() : m_address(0), m_coo(0), m_data(0), m_user(0) {}

void StartSectorInfo::Init(unsigned long address, unsigned long coo, AbsoluteTimeRtc data,
                           unsigned char user) {
    m_address = static_cast<DWORD>(address);
    m_coo = static_cast<DWORD>(coo);
    m_data = static_cast<DWORD>(data.GetSec());
    m_user = user;
}

void StartSectorInfo::Init(unsigned long address, const Sector& sector) {
    Init(address, sector.GetCOO(), sector.GetData(), sector.GetUser());
}

AbsoluteTimeRtc StartSectorInfo::GetData() const {
    return MakeTime(m_data);
}

char* StartSectorInfo::GetAddress(char* buffer) const {
    std::snprintf(buffer, 9, "%08lX", static_cast<unsigned long>(m_address));
    return buffer;
}

char* StartSectorInfo::GetCOO(char* buffer) const {
    std::snprintf(buffer, 12, "%06ld", static_cast<long>(static_cast<Int32>(m_coo)));
    return buffer;
}

char* StartSectorInfo::GetData(char* buffer) const {
    return FormatTime(m_data, buffer);
}

// ---- HeaderInfo, BottomInfo ------------------------------------------------------------------

HeaderInfo::HeaderInfo() {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

void HeaderInfo::SetSerieImpressora(const char* szSerie) {
    CopySerie(m_szSerieImpressora, sizeof(m_szSerieImpressora), szSerie);
}

void HeaderInfo::SetSerieMFD(const char* szSerie) {
    CopySerie(m_szSerieMFD, sizeof(m_szSerieMFD), szSerie);
}

void HeaderInfo::SetCreationDate(AbsoluteTimeRtc date) {
    m_creationDate = static_cast<DWORD>(date.GetSec());
}

void HeaderInfo::SetAtualizationDate(AbsoluteTimeRtc date) {
    m_atualizationDate = static_cast<DWORD>(date.GetSec());
}

AbsoluteTimeRtc HeaderInfo::GetCreationDate() const {
    return MakeTime(m_creationDate);
}

AbsoluteTimeRtc HeaderInfo::GetAtualizationDate() const {
    return MakeTime(m_atualizationDate);
}

char* HeaderInfo::GetCreationDate(char* buffer) const {
    return FormatTime(m_creationDate, buffer);
}

char* HeaderInfo::GetAtualizationDate(char* buffer) const {
    return FormatTime(m_atualizationDate, buffer);
}

BottomInfo::BottomInfo() : m_headerCrc(0), m_bodyCrc(0) {}

void BottomInfo::SetCRC(WORD headerCrc, WORD bodyCrc) {
    m_headerCrc = headerCrc;
    m_bodyCrc = bodyCrc;
}

bool BottomInfo::IsOk(WORD headerCrc, WORD bodyCrc) const {
    return m_headerCrc == headerCrc && m_bodyCrc == bodyCrc;
}

// ---- Profiler: the file ----------------------------------------------------------------------

const char Profiler::m_szFilename[] = "tavrin.bin";

namespace {

// The largest profile this program writes: header, kMaxItems entries, trailer.
const std::size_t kLargestProfile = std::size_t(kEmptyProfileSize + kEntrySize * Profiler::kMaxItems);

// Says once per run that the thing at the profile's name was not read or not written.
void NoticeOnce(const char* szWhat, const std::string& why) {
    static bool bSaid = false;
    if (bSaid) {
        return;
    }
    bSaid = true;
    pc::fileNotice("tavrin: %s: %s; %s", Profiler::m_szFilename, why.c_str(), szWhat);
}

// The profile file's bytes. False when there is no profile to read: none, a name that is not a
// regular file of this user, or a file larger than the largest profile (no profile this program
// wrote; it stays until a rewrite replaces it). Each but the first says so once on stderr.
bool ReadProfile(std::string& data) {
    std::string why;
    const pc::ReadOutcome outcome = pc::readFile(Profiler::m_szFilename, kLargestProfile, data, why);
    if (outcome == pc::ReadOutcome::TooLarge) {
        NoticeOnce("read as no profile",
                   "larger than any profile (" + std::to_string(kLargestProfile) + " bytes)");
        data.clear();
        return false;
    }
    if (outcome == pc::ReadOutcome::Refused || outcome == pc::ReadOutcome::Failed) {
        NoticeOnce("read as no profile", why);
    }
    return outcome == pc::ReadOutcome::Read;
}

// Copies size bytes at `at` of data into buffer, as far as data holds them; false when short.
bool Take(const std::string& data, std::size_t at, void* buffer, std::size_t size) {
    if (at >= data.size()) {
        return size == 0;
    }
    const std::size_t n = data.size() - at < size ? data.size() - at : size;
    std::memcpy(buffer, data.data() + at, n);
    return n == size;
}

}  // namespace

Profiler::Profiler() : m_nItems(0), m_bOpen(false), m_index(0) {}

Profiler::~Profiler() {
    ReleaseEntries();
}

void Profiler::ReleaseEntries() {
    m_lpSSInfo.reset();
    m_nItems = 0;
}

bool Profiler::IsThereProfile() {
    std::string data;
    return ReadProfile(data);
}

bool Profiler::Open(const char* szSerieImpressora, const char* szSerieMFD) {
    Close();
    m_index = 0;
    std::string data;
    if (!ReadProfile(data)) {
        return false;
    }

    // A profile this program wrote is never shorter than header and trailer and never holds more
    // than kMaxItems entries; anything else is damaged.
    long length = static_cast<long>(data.size());
    long nItems = EntriesForLength(length);
    bool ok = length >= kEmptyProfileSize && nItems <= kMaxItems;
    m_HeaderInfo = HeaderInfo();
    m_BottomInfo = BottomInfo();
    ok = ok && Take(data, 0, &m_HeaderInfo, kHeaderSize);
    // Another printer's profile (or one whose fields are not texts) is removed as well.
    ok = ok &&
         SerieEquals(m_HeaderInfo.m_szSerieImpressora, sizeof(m_HeaderInfo.m_szSerieImpressora),
                     szSerieImpressora) &&
         SerieEquals(m_HeaderInfo.m_szSerieMFD, sizeof(m_HeaderInfo.m_szSerieMFD), szSerieMFD);
    if (ok && nItems > 0) {
        m_lpSSInfo.reset(new (std::nothrow) StartSectorInfo[nItems]);
        ok = m_lpSSInfo != nullptr && Take(data, kHeaderSize, m_lpSSInfo.get(), nItems * kEntrySize);
    }
    ok = ok && Take(data, kHeaderSize + nItems * kEntrySize, &m_BottomInfo, kBottomSize);

    ok = ok &&
         m_BottomInfo.IsOk(CCRC::CalcCRC16(&m_HeaderInfo, kHeaderSize), BodyCrc(m_lpSSInfo.get(), nItems));
    if (!ok) {
        ReleaseEntries();
        std::remove(m_szFilename);
        return false;
    }
    m_nItems = static_cast<WORD>(nItems);
    m_bOpen = true;
    return true;
}

bool Profiler::Open() {
    Close();
    m_index = 0;
    std::string data;
    if (!ReadProfile(data)) {
        return false;
    }

    // No check at all, so that a damaged or foreign profile can be listed; but nothing is read past
    // what was allocated, and whatever the file does not hold reads as zero.
    long length = static_cast<long>(data.size());
    long nFileItems = EntriesForLength(length);
    long nItems = nFileItems > kMaxItems ? kMaxItems : nFileItems;
    m_HeaderInfo = HeaderInfo();
    m_BottomInfo = BottomInfo();
    Take(data, 0, &m_HeaderInfo, kHeaderSize);
    if (nItems > 0) {
        m_lpSSInfo.reset(new (std::nothrow) StartSectorInfo[nItems]);
        if (m_lpSSInfo == nullptr) {
            return false;
        }
        Take(data, kHeaderSize, m_lpSSInfo.get(), nItems * kEntrySize);
    }
    Take(data, kHeaderSize + nFileItems * kEntrySize, &m_BottomInfo, kBottomSize);
    m_nItems = static_cast<WORD>(nItems);
    m_bOpen = true;
    return true;
}

void Profiler::Close() {
    // Entries exist only while the profile is open.
    ReleaseEntries();
    m_bOpen = false;
}

bool Profiler::WriteProfile(const StartSectorInfo* entries, WORD nItems) {
    // A pending end request is served before the rewrite, never in its middle; and the port's
    // checks are done first, so a port shared with another program never rewrites the profile.
    pc::awaitPortChecks();
    m_BottomInfo.SetCRC(CCRC::CalcCRC16(&m_HeaderInfo, kHeaderSize), BodyCrc(entries, nItems));

    std::string image;
    image.reserve(static_cast<std::size_t>(kEmptyProfileSize + nItems * kEntrySize));
    image.append(reinterpret_cast<const char*>(&m_HeaderInfo), kHeaderSize);
    if (nItems > 0) {
        image.append(reinterpret_cast<const char*>(entries), static_cast<std::size_t>(nItems * kEntrySize));
    }
    image.append(reinterpret_cast<const char*>(&m_BottomInfo), kBottomSize);
    // The profile is either the old or the new one, whole, also after a power cut.
    if (!pc::replaceFile(m_szFilename, image.data(), image.size())) {
        NoticeOnce("the profile was not written", "cannot be replaced");
        return false;
    }
    return true;
}

bool Profiler::Create(const char* szSerieImpressora, const char* szSerieMFD) {
    Close();
    m_index = 0;
    NewHeader(szSerieImpressora, szSerieMFD);
    return WriteProfile(nullptr, 0);
}

void Profiler::NewHeader(const char* szSerieImpressora, const char* szSerieMFD) {
    m_HeaderInfo = HeaderInfo();
    m_HeaderInfo.SetSerieImpressora(szSerieImpressora);
    m_HeaderInfo.SetSerieMFD(szSerieMFD);
    m_HeaderInfo.SetCreationDate(DataAtual());
    m_HeaderInfo.SetAtualizationDate(DataAtual());
}

bool Profiler::LoadForAppend(std::vector<StartSectorInfo>& entries) {
    std::string data;
    if (!ReadProfile(data)) {
        return false;
    }
    long length = static_cast<long>(data.size());
    long nItems = EntriesForLength(length);
    // A full profile stays as it is; so does one that cannot be a profile.
    if (length < kEmptyProfileSize || nItems >= kMaxItems) {
        return false;
    }
    HeaderInfo header;
    entries.assign(static_cast<std::size_t>(nItems), StartSectorInfo());
    if (!Take(data, 0, &header, kHeaderSize) ||
        (nItems > 0 && !Take(data, kHeaderSize, entries.data(), nItems * kEntrySize))) {
        return false;
    }
    m_HeaderInfo = header;
    return true;
}

bool Profiler::Append(StartSectorInfo s) {
    Close();
    std::vector<StartSectorInfo> entries;
    if (!LoadForAppend(entries)) {
        return false;
    }
    entries.push_back(s);
    m_HeaderInfo.SetAtualizationDate(DataAtual());
    return WriteProfile(entries.data(), static_cast<WORD>(entries.size()));
}

bool Profiler::New(const char* szSerieImpressora, const char* szSerieMFD, pc::ReadBack* lpDownload) {
    Close();
    m_index = 0;
    m_scan.Clear();
    if (lpDownload == nullptr) {
        // The empty profile of this printer is written all the same; the old one is gone.
        Create(szSerieImpressora, szSerieMFD);
        return false;
    }
    // The profile is built in memory and written once. The first start sector that cannot be
    // added (the profile is full) ends the scan: a profile that lacks a start sector in its middle
    // would predict a wrong stretch for every request around it, while one that lacks the last
    // ones only sends those requests to the end of the MFD.
    NewHeader(szSerieImpressora, szSerieMFD);
    std::vector<StartSectorInfo> entries;
    bool ok = true;
    {
        pc::ReadBackCursor file(*lpDownload, kMFDOffset);
        Sector sector;
        DWORD address = 0;
        // A whole MFD: the file's sectors lie at their offsets from the MFD part's beginning.
        m_scan.bScanned = true;
        m_scan.NoteAnchor(kMFDOffset, 0);
        while (ok && file.readFully(&sector, sizeof(sector))) {
            pc::serveEndRequest();
            if (sector.IsStart()) {
                StartSectorInfo entry;
                entry.Init(address, sector);
                ok = entries.size() < kMaxItems;
                if (ok)
                    entries.push_back(entry);
                if (!sector.IsOk())
                    m_scan.NoteDamaged(kMFDOffset + long(address), true, address,
                                       ok ? ProfileScan::kAdded : ProfileScan::kNotAdded, entry);
            }
            address += sizeof(Sector);
        }
    }
    if (!entries.empty()) {
        m_HeaderInfo.SetAtualizationDate(DataAtual());
    }
    // When the new profile cannot be written the old one stays.
    ok = WriteProfile(entries.data(), static_cast<WORD>(entries.size())) && ok;
    return ok;
}

bool Profiler::Append(const char* szSerieImpressora, const char* szSerieMFD, pc::ReadBack* lpDownload) {
    m_index = 0;
    m_scan.Clear();
    Open(szSerieImpressora, szSerieMFD);
    if (lpDownload == nullptr) {
        return false;
    }
    // The profile is extended in memory and written once, when something was added.
    std::vector<StartSectorInfo> entries(m_lpSSInfo.get(), m_lpSSInfo.get() + m_nItems);
    const std::size_t nKnown = entries.size();
    bool ok = true;
    {
        pc::ReadBackCursor file(*lpDownload, kMFDOffset);
        Sector sector;
        // A partial download starts somewhere in the MFD: the MFD address of its sectors is known
        // only from the first start sector that the profile knows on. Before that, a start sector
        // (one written after the profile was last extended, such as a new user's) cannot be placed,
        // and an entry with a wrong address would mislead every later prediction.
        bool addressKnown = false;
        DWORD address = 0;
        long offset = kMFDOffset;
        m_scan.bScanned = true;
        // As in New, the first start sector that cannot be added ends the scan.
        for (; ok && file.readFully(&sector, sizeof(sector)); offset += long(sizeof(Sector))) {
            pc::serveEndRequest();
            if (sector.IsStart()) {
                const bool damaged = !sector.IsOk();
                DWORD seconds = static_cast<DWORD>(sector.GetData().GetSec());
                const StartSectorInfo* known = nullptr;
                // The entries added so far take part in the search, as those of the profile do.
                for (std::size_t i = 0; i < entries.size() && known == nullptr; ++i) {
                    if (entries[i].m_data == seconds) {
                        known = &entries[i];
                    }
                }
                StartSectorInfo entry;
                entry.Init(address, sector);
                ProfileScan::Taken taken = ProfileScan::kNotPlaced;
                if (known != nullptr) {
                    // From a known start sector on, the running address is the MFD's own.
                    address = known->m_address;
                    addressKnown = true;
                    m_scan.NoteAnchor(offset, address);
                    entry.Init(address, sector);
                    taken = ProfileScan::kKnown;
                } else if (addressKnown) {
                    ok = entries.size() < kMaxItems;
                    if (ok)
                        entries.push_back(entry);
                    taken = ok ? ProfileScan::kAdded : ProfileScan::kNotAdded;
                }
                if (damaged)
                    m_scan.NoteDamaged(offset, addressKnown, address, taken, entry);
            }
            address += sizeof(Sector);
        }
    }
    if (entries.size() == nKnown) {
        return ok;
    }
    // The profile now holds the new entries, loaded as a reload after them would.
    m_HeaderInfo.SetAtualizationDate(DataAtual());
    const WORD nItems = static_cast<WORD>(entries.size());
    if (!WriteProfile(entries.data(), nItems)) {
        Close();
        return false;
    }
    ReleaseEntries();
    m_lpSSInfo.reset(new (std::nothrow) StartSectorInfo[nItems]);
    if (m_lpSSInfo == nullptr) {
        m_bOpen = false;
        return false;
    }
    std::copy(entries.begin(), entries.end(), m_lpSSInfo.get());
    m_nItems = nItems;
    m_bOpen = true;
    return ok;
}

AbsoluteTimeRtc Profiler::DataAtual() {
    AbsoluteTimeRtc t;
    t = Today();
    return t;
}

// ---- Profiler: the dump ----------------------------------------------------------------------

const char kDumpColumns[] = "Address   Data                 COO     User";

std::string DumpLine(const StartSectorInfo& entry) {
    char line[64];
    char address[9];
    char data[20];
    char coo[12];
    std::snprintf(line, sizeof line, "%s  %s  %s  %03d", entry.GetAddress(address), entry.GetData(data),
                  entry.GetCOO(coo), static_cast<int>(entry.GetUser()));
    return line;
}

// Adds one header line of the dump: the label, then the field up to its first zero byte and never
// past its size, then CR LF. A line feed inside the field (a damaged or foreign header) is written
// as CR LF too, as the text mode writes every other line feed of the dump.
static void PutHeaderField(std::string& text, const char* szLabel, const char* lpField, std::size_t size) {
    text += szLabel;
    for (std::size_t i = 0; i < size && lpField[i] != '\0'; ++i) {
        if (lpField[i] == '\n') {
            text += '\r';
        }
        text += lpField[i];
    }
    text += "\r\n";
}

bool Profiler::SaveToTxt(const char* szFilename) {
    if (!m_bOpen) {
        return false;
    }
    // Every line ending written as CR LF, as the DOS text mode wrote it. The text is made whole
    // first and written in one go, so a file that cannot take it all is known to have failed.
    static const char kRule[] = "--------------------------------------------------------\r\n";
    std::string text;
    char line[96];
    char created[20];
    char updated[20];
    text += kRule;
    PutHeaderField(text, "Numero de Serie:    ", m_HeaderInfo.m_szSerieImpressora,
                   sizeof(m_HeaderInfo.m_szSerieImpressora));
    PutHeaderField(text, "No. de Serie MFD:   ", m_HeaderInfo.m_szSerieMFD,
                   sizeof(m_HeaderInfo.m_szSerieMFD));
    std::snprintf(line, sizeof line, "Data de criacao:    %s\r\n", m_HeaderInfo.GetCreationDate(created));
    text += line;
    std::snprintf(line, sizeof line, "Ultima atualizacao: %s\r\n", m_HeaderInfo.GetAtualizationDate(updated));
    text += line;
    text += kRule;
    text += kDumpColumns;
    text += "\r\n";
    MoveFirst();
    for (WORD i = 0; i < m_nItems; ++i) {
        text += DumpLine(*GetStartSectorInfo()) + "\r\n";
        MoveNext();
    }
    text += kRule;
    std::string why;
    if (!pc::writeWholeFile(szFilename, text.data(), text.size(), why)) {
        pc::fileNotice("tavrin: %s: %s", szFilename, why.c_str());
        return false;
    }
    return true;
}

// ---- Profiler: the cursor --------------------------------------------------------------------

void Profiler::MoveFirst() {
    m_index = 0;
}

void Profiler::MoveLast() {
    m_index = m_nItems > 0 ? static_cast<WORD>(m_nItems - 1) : 0;
}

void Profiler::MoveNext() {
    if (m_index + 1 < m_nItems) {
        ++m_index;
    }
}

void Profiler::MovePrev() {
    if (m_index > 0) {
        --m_index;
    }
}

bool Profiler::IsBOF() const {
    return m_index == 0;
}

bool Profiler::IsEOF() const {
    return m_index + 1 >= m_nItems;
}

StartSectorInfo* Profiler::GetStartSectorInfo() {
    if (m_lpSSInfo == nullptr || m_index >= m_nItems) {
        return nullptr;
    }
    return &m_lpSSInfo[m_index];
}
