/*
 * Decides whether a file is a download holding the MF alone or the MF with an MFD part, and
 * reports the verdict as text or as one line of JSON. CheckFile calls ReadFileFacts with a
 * StartSectors sink that gathers start sectors along the way, then Judge settles the kind, the
 * whole-MFD flag and the status from the facts and the sink. Only a file accepted as having an MFD
 * part gets its start sectors, their addresses and the user ranges filled in. CheckText and
 * CheckJson take what they say about the file from the finished CheckedFile, so CheckFile has to
 * run first.
 */
#include "check/checkfile.h"

#include <algorithm>
#include <cstdio>

namespace {

// The erased sectors that close a whole-MFD transfer.
const unsigned long kWholeMfdClosing = 3;
const long long kMfLength = Profiler::kMFDOffset;

// True only when every byte is 0xFF; one differing byte makes the sector count as written.
bool Erased(const Sector& sector) {
    const unsigned char* lpByte = reinterpret_cast<const unsigned char*>(&sector);
    for (std::size_t i = 0; i < sizeof(Sector); ++i)
        if (lpByte[i] != 0xFF)
            return false;
    return true;
}

// Keeps the start sectors as the pass meets them, and whether the first written sector is one.
class StartSectors : public SectorSink {
  public:
    void Take(const Sector& sector, long long offset) override {
        // Erased sectors are passed over, so the first sector with content decides, even if erased
        // ones precede it.
        if (!m_bWritten && !Erased(sector)) {
            m_bWritten = true;
            m_bFirstIsStart = sector.IsStart();
        }
        if (!sector.IsStart())
            return;
        CheckedStart start;
        start.offset = offset;
        // Address 0 is a placeholder: whether the MFD is whole is known only after the last
        // sector, so CheckFile sets the address later.
        start.entry.Init(0, sector);
        // A start sector with a failing CRC is kept but marked, so the reports can list it while
        // Ranges leaves it out.
        start.bOk = sector.IsOk();
        m_starts.push_back(start);
    }
    // An MFD part with no written sector passes, since there is nothing to contradict it.
    bool FirstWrittenIsStart() const { return !m_bWritten || m_bFirstIsStart; }
    std::vector<CheckedStart>& Starts() { return m_starts; }

  private:
    bool m_bWritten = false;
    bool m_bFirstIsStart = false;
    std::vector<CheckedStart> m_starts;
};

// The returns that refuse a file leave kind and status as they were and put the reason in szWhy,
// which both reports show. The order matters: the size and the sector counts are consulted only
// once the read is known to have succeeded.
void Judge(CheckedFile& file, const StartSectors& sink) {
    const FileFacts& facts = file.facts;
    if (!facts.bRead) {
        file.szWhy = "cannot be read: " + facts.szWhy;
        return;
    }
    if ((long long)facts.nSize < kMfLength) {
        file.szWhy = std::to_string(facts.nSize) +
                     " bytes, shorter than the MF that every download begins with (" +
                     std::to_string(kMfLength) + " bytes)";
        return;
    }
    if ((long long)facts.nSize == kMfLength) {
        file.kind = kMfAlone;
        file.status = kIntact;
        return;
    }
    if (facts.nSectors > 0 && !sink.FirstWrittenIsStart()) {
        file.szWhy = "its MFD part does not begin with a start sector";
        return;
    }
    // More than half must fail for the file to be refused. With 10 sectors, 5 bad ones give 10 >
    // 10, which is false, so the file is accepted and marked damaged; 6 give 12 > 10 and it is
    // refused.
    if (facts.nSectors > 0 && facts.nBad * 2 > facts.nSectors) {
        file.szWhy = GroupedNumber(facts.nBad) + " of the " + GroupedNumber(facts.nSectors) +
                     " sectors after its MF fail their CRC: they are no MFD";
        return;
    }
    file.kind = kMfAndMfd;
    // The match is exact: a count of two or four erased sectors makes the part not whole, and its
    // start sectors then get no MFD addresses.
    file.bWholeMfd = facts.nErased == kWholeMfdClosing;
    file.status = facts.nBad > 0 || facts.nTrailing > 0 ? kDamaged : kIntact;
}

// Each user's COO and date range, over the start sectors whose CRC holds.
std::vector<UserRange> Ranges(const std::vector<CheckedStart>& starts) {
    // Users stay in the order in which their first intact start sector appears.
    std::vector<UserRange> users;
    for (const CheckedStart& s : starts) {
        if (!s.bOk)
            continue;
        const int nUser = s.entry.GetUser();
        UserRange* lpRange = nullptr;
        for (UserRange& u : users)
            if (u.nUser == nUser)
                lpRange = &u;
        const DWORD coo = s.entry.GetCOO(), date = s.entry.m_data;
        if (!lpRange) {
            // The count begins at 0 because the shared increment below adds this sector too. Both
            // ends of each range begin at this sector's own values, so the min and max need no
            // special first case.
            users.push_back(UserRange{nUser, 0, coo, coo, date, date});
            // Taken after the push_back, which may move the vector's elements.
            lpRange = &users.back();
        }
        ++lpRange->nStarts;
        lpRange->cooFirst = std::min(lpRange->cooFirst, coo);
        lpRange->cooLast = std::max(lpRange->cooLast, coo);
        lpRange->dateFirst = std::min(lpRange->dateFirst, date);
        lpRange->dateLast = std::max(lpRange->dateLast, date);
    }
    return users;
}

std::string CooText(DWORD coo) {
    StartSectorInfo entry;
    entry.m_coo = coo;
    char sz[12];
    return entry.GetCOO(sz);
}

std::string DateText(DWORD date) {
    StartSectorInfo entry;
    entry.m_data = date;
    char sz[20];
    return entry.GetData(sz);
}

// Pads to three digits, so user 7 reads 007; the JSON gives the plain number instead.
std::string UserText(int nUser) {
    char sz[8];
    std::snprintf(sz, sizeof sz, "%03d", nUser);
    return sz;
}

// Where the bad sectors lie in the MFD: known in a whole MFD only.
const ProfileScan* Placing(const CheckedFile& file, const ProfileScan& whole) {
    return file.bWholeMfd ? &whole : nullptr;
}

}  // namespace

CheckedFile CheckFile(const char* szName) {
    CheckedFile file;
    file.szName = szName;
    StartSectors sink;
    file.facts = ReadFileFacts(szName, true, true, &sink);
    Judge(file, sink);
    // Leaves starts and users empty for a refused file or an MF alone, whatever the sink gathered.
    if (file.kind != kMfAndMfd) {
        file.facts.bScanned = false;
        return file;
    }
    file.starts.swap(sink.Starts());
    for (CheckedStart& s : file.starts) {
        // The copy holds the values read from the sector while Init rewrites the entry. In a whole
        // MFD the address is the file offset less the MF's length, so a sector 1024 bytes past the
        // MF gets address 1024; otherwise it stays 0.
        const StartSectorInfo read = s.entry;
        s.entry.Init(file.bWholeMfd ? (unsigned long)(s.offset - kMfLength) : 0, read.GetCOO(),
                     read.GetData(), read.GetUser());
    }
    file.users = Ranges(file.starts);
    return file;
}

std::string CheckText(const CheckedFile& file) {
    const FileFacts& facts = file.facts;
    const std::string name = file.szName + ": ";
    std::string text;
    std::string digest;
    // A file that could not be read has no size or digest to show, so only the refusal line is
    // printed for it.
    if (facts.bRead)
        digest = std::to_string(facts.nSize) + " bytes, SHA-256 " + facts.szSha256;
    if (file.kind == kNone) {
        if (facts.bRead)
            text += name + digest + "\n";
        return text + name + "not a TAVRIN download: " + file.szWhy + "\n";
    }
    if (file.kind == kMfAlone)
        return text + name + "the MF alone, " + digest + "\n" + name +
               "intact as far as the file shows: the MF carries no CRC of its own\n";

    text += name + "the MF and an MFD part" + (file.bWholeMfd ? ", a whole MFD, " : ", ") + digest + "\n";
    const ProfileScan whole = WholeMfdPlacing();
    text += IntegrityText(facts, Placing(file, whole)) + "\n";

    // Counts the marked sectors among all those listed. The user ranges skip them: with 10 start
    // sectors of which 2 fail, the users' counts add up to 8.
    unsigned long nDamagedStarts = 0;
    for (const CheckedStart& s : file.starts)
        nDamagedStarts += s.bOk ? 0 : 1;
    text += "Start sectors: " + GroupedNumber(file.starts.size());
    if (nDamagedStarts > 0)
        text += " (" + GroupedNumber(nDamagedStarts) +
                (nDamagedStarts == 1 ? " fails its CRC)" : " fail their CRC)");
    for (const UserRange& u : file.users)
        text += "; user " + UserText(u.nUser) + ": COO " + CooText(u.cooFirst) + " to " + CooText(u.cooLast) +
                ", " + DateText(u.dateFirst) + " to " + DateText(u.dateLast);
    text += "\n";
    if (!file.starts.empty()) {
        // The dump's columns; without MFD addresses the first one holds the file offset.
        const std::string columns = kDumpColumns;
        // The replacement heading is ten characters wide, the same as the part cut from
        // kDumpColumns, so the remaining columns stay aligned.
        text += (file.bWholeMfd ? columns : "Offset    " + columns.substr(10)) + "\n";
        for (const CheckedStart& s : file.starts) {
            // Works on a copy, so putting the file offset in the address field does not alter the
            // CheckedFile.
            StartSectorInfo shown = s.entry;
            if (!file.bWholeMfd)
                shown.Init((unsigned long)s.offset, s.entry.GetCOO(), s.entry.GetData(), s.entry.GetUser());
            text += DumpLine(shown) + (s.bOk ? "" : "  fails its CRC") + "\n";
        }
    }
    if (file.status == kIntact) {
        text += name + "intact\n";
    } else {
        // Judge sets kDamaged only for bad sectors or trailing bytes, so at least one reason
        // follows the colon; the semicolon appears only when both do.
        text += name + "damaged:";
        if (facts.nBad > 0)
            text += " " + GroupedNumber(facts.nBad) +
                    (facts.nBad == 1 ? " sector fails its CRC" : " sectors fail their CRC");
        if (facts.nTrailing > 0)
            text += std::string(facts.nBad > 0 ? ";" : "") + " the file ends " +
                    GroupedNumber(facts.nTrailing) + " bytes into a sector";
        text += "\n";
    }
    return text;
}

std::string CheckJson(const CheckedFile& file) {
    const FileFacts& facts = file.facts;
    const bool bMfd = file.kind == kMfAndMfd;
    std::string j = "{\"file\": " + JsonText(file.szName.c_str(), file.szName.size());
    j += ", \"check_status\": " + std::to_string(int(file.status));
    j += std::string(", \"kind\": ") + (file.kind == kMfAlone ? "\"mf\"" : bMfd ? "\"mf_and_mfd\"" : "null");
    j += ", \"reason\": " +
         (file.szWhy.empty() ? std::string("null") : JsonText(file.szWhy.c_str(), file.szWhy.size()));
    j += ", \"whole_mfd\": " + std::string(file.bWholeMfd ? "true" : "false");
    const ProfileScan whole = WholeMfdPlacing();
    j += FileFactsJson(&facts, Placing(file, whole));
    j += ", \"mfd_trailing_bytes\": " + (bMfd ? std::to_string(facts.nTrailing) : std::string("null"));
    j += ", \"start_sectors\": ";
    // Null means there is no accepted MFD part; an empty array means there is one but it holds no
    // start sector.
    if (!bMfd) {
        j += "null";
    } else {
        j += "[";
        for (std::size_t i = 0; i < file.starts.size(); ++i) {
            const CheckedStart& s = file.starts[i];
            // The stored address is 0 when the MFD is not whole, so null is written to keep it
            // from being read as a real address.
            j += std::string(i ? ", " : "") + "{\"offset\": " + std::to_string(s.offset) + ", \"address\": " +
                 (file.bWholeMfd ? std::to_string(s.entry.GetAddress()) : std::string("null")) +
                 ", \"coo\": " + std::to_string(s.entry.GetCOO()) + ", \"date\": \"" +
                 DateText(s.entry.m_data) + "\", \"user\": " + std::to_string(int(s.entry.GetUser())) +
                 ", \"crc_ok\": " + (s.bOk ? "true" : "false") + "}";
        }
        j += "]";
    }
    j += ", \"users\": ";
    if (!bMfd) {
        j += "null";
    } else {
        j += "[";
        for (std::size_t i = 0; i < file.users.size(); ++i) {
            const UserRange& u = file.users[i];
            j += std::string(i ? ", " : "") + "{\"user\": " + std::to_string(u.nUser) +
                 ", \"start_sectors\": " + std::to_string(u.nStarts) +
                 ", \"coo_first\": " + std::to_string(u.cooFirst) +
                 ", \"coo_last\": " + std::to_string(u.cooLast) + ", \"date_first\": \"" +
                 DateText(u.dateFirst) + "\", \"date_last\": \"" + DateText(u.dateLast) + "\"}";
        }
        j += "]";
    }
    return j + "}\n";
}
