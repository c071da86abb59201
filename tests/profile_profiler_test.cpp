// The profile file "tavrin.bin": create, open and check, extend through "tav.tmp", build from
// download files, the entry limit, the cursor, and the text dump.
//
// Each test runs in a fresh temporary directory (the file names are fixed) on a virtual machine
// whose local date is set, so the times written into a profile are known.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "platform/pc/machine.h"
#include "profile/profiler.h"
#include "support/readback_file.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const char kSerie[] = "SERIE-EXEMPLO-000001";
const char kMFD[] = "MFD-EXEMPLO-00000001";
// 01/02/2005 09:15:00, a Tuesday.
const DWORD kStartSeconds = 1107249300;

Bytes ReadFile(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const char* name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const char* name) {
    struct stat st;
    return ::lstat(name, &st) == 0;
}

bool IsRegularFile(const char* name) {
    struct stat st;
    return ::lstat(name, &st) == 0 && S_ISREG(st.st_mode);
}

void PutLE(Bytes& out, DWORD value, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

DWORD GetLE(const Bytes& in, size_t at, int width) {
    DWORD value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | in.at(at + i);
    }
    return value;
}

struct Entry {
    DWORD address, coo, seconds;
    BYTE user;
};

// A profile file written byte by byte from its layout, with correct CRCs.
Bytes ProfileImage(const std::string& serie, const std::string& mfd, DWORD created, DWORD updated,
                   const std::vector<Entry>& entries) {
    Bytes file(51, 0);
    std::memcpy(&file[0], serie.data(), std::min<size_t>(serie.size(), 22));
    std::memcpy(&file[22], mfd.data(), std::min<size_t>(mfd.size(), 21));
    for (int i = 0; i < 4; ++i) {
        file[43 + i] = static_cast<unsigned char>(created >> (8 * i));
        file[47 + i] = static_cast<unsigned char>(updated >> (8 * i));
    }
    for (const Entry& e : entries) {
        PutLE(file, e.address, 4);
        PutLE(file, e.coo, 4);
        PutLE(file, e.seconds, 4);
        PutLE(file, e.user, 1);
    }
    WORD headerCrc = CCRC::CalcCRC16(file.data(), 51);
    WORD bodyCrc =
        entries.empty() ? 0 : CCRC::CalcCRC16(&file[51], static_cast<unsigned>(13 * entries.size()));
    PutLE(file, headerCrc, 2);
    PutLE(file, bodyCrc, 2);
    return file;
}

// A 256-byte MFD sector; a start sector carries COO, date and time and user in its header.
Bytes SectorBytes(BYTE type, DWORD coo = 0, DWORD seconds = 0, BYTE user = 0) {
    Bytes sector(256, 0);
    sector[0] = type;
    for (int i = 0; i < 4; ++i) {
        sector[1 + i] = static_cast<unsigned char>(coo >> (8 * i));
    }
    sector[5] = static_cast<unsigned char>(seconds);
    sector[6] = static_cast<unsigned char>(seconds >> 8);
    sector[7] = static_cast<unsigned char>(seconds >> 16);
    BYTE top = static_cast<BYTE>(seconds >> 24);
    sector[8] = static_cast<unsigned char>(top >> 1);
    sector[9] = static_cast<unsigned char>((top & 1) << 7 | (user >> 1));
    sector[10] = static_cast<unsigned char>((user & 1) << 7);
    WORD crc = CCRC::CalcCRC16(sector.data(), 254);
    sector[254] = static_cast<unsigned char>(crc);
    sector[255] = static_cast<unsigned char>(crc >> 8);
    return sector;
}

// A download file: the MF part (524288 bytes, salted with type-3 bytes on sector boundaries that
// must not be taken for start sectors), then the given MFD sectors.
Bytes DownloadFile(const std::vector<Bytes>& sectors) {
    Bytes file(524288, 0);
    for (size_t i = 0; i < file.size(); i += 256) {
        file[i] = 3;
    }
    for (const Bytes& s : sectors) {
        file.insert(file.end(), s.begin(), s.end());
    }
    return file;
}

std::vector<Entry> EntriesOf(const Bytes& file) {
    std::vector<Entry> entries;
    for (size_t at = 51; at + 13 + 4 <= file.size(); at += 13) {
        entries.push_back({GetLE(file, at, 4), GetLE(file, at + 4, 4), GetLE(file, at + 8, 4),
                           static_cast<BYTE>(file[at + 12])});
    }
    return entries;
}

void ExpectEntries(const Bytes& file, const std::vector<Entry>& expected) {
    ASSERT_EQ(file.size(), 55 + 13 * expected.size());
    std::vector<Entry> got = EntriesOf(file);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(got[i].address, expected[i].address);
        EXPECT_EQ(got[i].coo, expected[i].coo);
        EXPECT_EQ(got[i].seconds, expected[i].seconds);
        EXPECT_EQ(got[i].user, expected[i].user);
    }
    // Both CRCs, low byte first.
    size_t trailer = file.size() - 4;
    EXPECT_EQ(GetLE(file, trailer, 2), CCRC::CalcCRC16(file.data(), 51));
    EXPECT_EQ(GetLE(file, trailer + 2, 2),
              expected.empty() ? 0 : CCRC::CalcCRC16(&file[51], static_cast<unsigned>(13 * expected.size())));
}

StartSectorInfo MakeEntry(DWORD address, DWORD coo, DWORD seconds, BYTE user) {
    StartSectorInfo entry;
    entry.Init(address, coo, AbsoluteTimeRtc(seconds), user);
    return entry;
}

class ProfilerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavrin-profile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
        // 01/02/2005 09:15:00, Tuesday.
        m_machine.setStartDate({2005, 2, 1, 9, 15, 0, 2});
        pc::install(&m_machine);
    }
    void TearDown() override {
        pc::install(nullptr);
        std::filesystem::current_path(m_previous);
        std::filesystem::remove_all(m_dir);
    }

    pc::Machine m_machine{pc::ClockKind::Virtual};
    Profiler m_profiler;
    std::filesystem::path m_dir;
    std::filesystem::path m_previous;
};

TEST_F(ProfilerTest, CreateWritesAnEmptyProfileThatOpens) {
    ASSERT_TRUE(m_profiler.Create(kSerie, kMFD));
    EXPECT_FALSE(m_profiler.IsOpen());
    EXPECT_TRUE(m_profiler.IsThereProfile());
    EXPECT_FALSE(Exists("tav.tmp"));

    EXPECT_EQ(ReadFile("tavrin.bin"), ProfileImage(kSerie, kMFD, kStartSeconds, kStartSeconds, {}));

    ASSERT_TRUE(m_profiler.Open(kSerie, kMFD));
    EXPECT_TRUE(m_profiler.IsOpen());
    EXPECT_EQ(m_profiler.GetItems(), 0);
    EXPECT_STREQ(m_profiler.GetHeaderInfo()->GetSerieImpressora(), kSerie);
    EXPECT_STREQ(m_profiler.GetHeaderInfo()->GetSerieMFD(), kMFD);
    EXPECT_EQ(m_profiler.GetBottomInfo()->m_bodyCrc, 0);

    // The cursor over no entries: both ends at once, nothing to point at.
    m_profiler.MoveLast();
    EXPECT_TRUE(m_profiler.IsBOF());
    EXPECT_TRUE(m_profiler.IsEOF());
    EXPECT_EQ(m_profiler.GetStartSectorInfo(), nullptr);
    m_profiler.Close();
    EXPECT_FALSE(m_profiler.IsOpen());
}

TEST_F(ProfilerTest, NoProfile) {
    EXPECT_FALSE(m_profiler.IsThereProfile());
    EXPECT_FALSE(m_profiler.Open(kSerie, kMFD));
    EXPECT_FALSE(m_profiler.Open());
    EXPECT_FALSE(m_profiler.Append(MakeEntry(0, 1, 2, 3)));
    EXPECT_FALSE(Exists("tavrin.bin"));
    EXPECT_FALSE(Exists("tav.tmp"));
}

TEST_F(ProfilerTest, AppendAddsEntriesInOrderAndReopens) {
    ASSERT_TRUE(m_profiler.Create(kSerie, kMFD));
    const std::vector<Entry> entries = {
        {0x0000, 10, 1107249611, 1}, {0x1000, 50, 1108000000, 1}, {0x2300, 90, 1110882600, 2}};
    for (size_t i = 0; i < entries.size(); ++i) {
        // Each entry moves the update time on; the creation time stays.
        m_machine.advance(pc::Micros(10) * 1000000);
        const Entry& e = entries[i];
        ASSERT_TRUE(m_profiler.Append(MakeEntry(e.address, e.coo, e.seconds, e.user)));
        EXPECT_FALSE(m_profiler.IsOpen());
    }
    Bytes file = ReadFile("tavrin.bin");
    ExpectEntries(file, entries);
    EXPECT_EQ(GetLE(file, 43, 4), kStartSeconds);
    EXPECT_EQ(GetLE(file, 47, 4), kStartSeconds + 30);
    EXPECT_FALSE(Exists("tav.tmp"));

    // Open while open reloads from the start.
    ASSERT_TRUE(m_profiler.Open(kSerie, kMFD));
    m_profiler.MoveLast();
    ASSERT_TRUE(m_profiler.Open(kSerie, kMFD));
    ASSERT_EQ(m_profiler.GetItems(), 3);
    EXPECT_TRUE(m_profiler.IsBOF());

    // Walk and the cursor's edges.
    m_profiler.MovePrev();
    EXPECT_TRUE(m_profiler.IsBOF());
    EXPECT_FALSE(m_profiler.IsEOF());
    EXPECT_EQ(m_profiler.GetStartSectorInfo()->GetCOO(), 10u);
    m_profiler.MoveNext();
    EXPECT_FALSE(m_profiler.IsBOF());
    EXPECT_FALSE(m_profiler.IsEOF());
    EXPECT_EQ(m_profiler.GetStartSectorInfo()->GetAddress(), 0x1000u);
    m_profiler.MoveNext();
    EXPECT_TRUE(m_profiler.IsEOF());
    m_profiler.MoveNext();
    EXPECT_TRUE(m_profiler.IsEOF());
    EXPECT_EQ(m_profiler.GetStartSectorInfo()->GetUser(), 2);
    EXPECT_EQ(m_profiler.GetStartSectorInfo()->GetData().GetSec(), 1110882600u);
    m_profiler.MoveFirst();
    EXPECT_EQ(m_profiler.GetStartSectorInfo()->GetCOO(), 10u);
    m_profiler.MoveLast();
    EXPECT_EQ(m_profiler.GetStartSectorInfo()->GetCOO(), 90u);

    // Append on an open profile closes it first.
    ASSERT_TRUE(m_profiler.Append(MakeEntry(0x2400, 91, 1110882700, 2)));
    EXPECT_FALSE(m_profiler.IsOpen());
    EXPECT_EQ(m_profiler.GetStartSectorInfo(), nullptr);
    ASSERT_TRUE(m_profiler.Open(kSerie, kMFD));
    EXPECT_EQ(m_profiler.GetItems(), 4);
}

TEST_F(ProfilerTest, EveryFlippedBitFailsTheCheckedOpenOnly) {
    const Bytes good = ProfileImage(kSerie, kMFD, kStartSeconds, kStartSeconds + 5,
                                    {{0x0000, 1, 1107249611, 1}, {0x2300, 12345, 1110882600, 1}});
    for (size_t bit = 0; bit < good.size() * 8; ++bit) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        Bytes bad = good;
        bad[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        WriteFile("tavrin.bin", bad);
        ASSERT_TRUE(m_profiler.Open());
        EXPECT_EQ(m_profiler.GetItems(), 2);
        EXPECT_TRUE(Exists("tavrin.bin"));
        EXPECT_FALSE(m_profiler.Open(kSerie, kMFD));
        EXPECT_FALSE(m_profiler.IsOpen());
        EXPECT_EQ(m_profiler.GetItems(), 0);
        EXPECT_FALSE(Exists("tavrin.bin"));
    }
    WriteFile("tavrin.bin", good);
    EXPECT_TRUE(m_profiler.Open(kSerie, kMFD));
    EXPECT_EQ(m_profiler.GetItems(), 2);
}

TEST_F(ProfilerTest, AnotherPrintersProfileIsDeleted) {
    struct Case {
        const char* what;
        const char* serie;
        const char* mfd;
    };
    const Case cases[] = {
        {"one character of the printer", "SERIE-EXEMPLO-000002", kMFD},
        {"one character of the MFD", kSerie, "MFD-EXEMPLO-00000002"},
        {"case", "serie-exemplo-000001", kMFD},
        {"a prefix", "SERIE-EXEMPLO-00000", kMFD},
        {"longer", kSerie, "MFD-EXEMPLO-000000011"},
        {"empty", "", kMFD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("tavrin.bin", ProfileImage(kSerie, kMFD, 1, 2, {{0, 1, 2, 3}}));
        EXPECT_FALSE(m_profiler.Open(c.serie, c.mfd));
        EXPECT_FALSE(m_profiler.IsOpen());
        EXPECT_FALSE(Exists("tavrin.bin"));
    }
}

TEST_F(ProfilerTest, ShortFileIsDamaged) {
    const Bytes full = ProfileImage(kSerie, kMFD, 1, 2, {});
    for (size_t length : {size_t(0), size_t(1), size_t(30), size_t(51), size_t(54)}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const Bytes cut(full.begin(), full.begin() + static_cast<long>(length));
        WriteFile("tavrin.bin", cut);
        // Nothing to add to: the file stays as it is.
        EXPECT_FALSE(m_profiler.Append(MakeEntry(0, 1, 2, 3)));
        EXPECT_EQ(ReadFile("tavrin.bin"), cut);
        EXPECT_FALSE(Exists("tav.tmp"));

        // Listed as it is, with no entries and nothing but the file's bytes and zeros.
        ASSERT_TRUE(m_profiler.Open());
        EXPECT_EQ(m_profiler.GetItems(), 0);
        const BYTE* header = reinterpret_cast<const BYTE*>(m_profiler.GetHeaderInfo());
        for (size_t i = 0; i < 51; ++i) {
            EXPECT_EQ(header[i], i < length ? full[i] : 0) << "header byte " << i;
        }
        const BYTE* bottom = reinterpret_cast<const BYTE*>(m_profiler.GetBottomInfo());
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(bottom[i], 51 + i < length ? full[51 + i] : 0) << "trailer byte " << i;
        }

        EXPECT_FALSE(m_profiler.Open(kSerie, kMFD));
        EXPECT_FALSE(Exists("tavrin.bin"));
    }
}

TEST_F(ProfilerTest, OversizeFileIsNoProfile) {
    // 65538 entries (a 16-bit count would wrap to 2), and just past the limit with good CRCs: no
    // profile this program wrote. Neither is listed nor planned from; the file stays until a
    // rewrite replaces it.
    for (size_t count : {size_t(65538), size_t(Profiler::kMaxItems + 1)}) {
        std::vector<Entry> many(count);
        for (size_t i = 0; i < many.size(); ++i) {
            many[i] = {DWORD(i * 256), DWORD(i), DWORD(1000 + i), 1};
        }
        const Bytes image = ProfileImage(kSerie, kMFD, 1, 2, many);
        WriteFile("tavrin.bin", image);

        EXPECT_FALSE(m_profiler.IsThereProfile()) << count;
        EXPECT_FALSE(m_profiler.Open()) << count;
        EXPECT_FALSE(m_profiler.Open(kSerie, kMFD)) << count;
        EXPECT_FALSE(m_profiler.Append(MakeEntry(0, 1, 2, 3))) << count;
        EXPECT_EQ(ReadFile("tavrin.bin"), image) << count;
    }
}

TEST_F(ProfilerTest, AFullProfileDoesNotGrow) {
    std::vector<Entry> entries(Profiler::kMaxItems - 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i] = {DWORD(i * 256), DWORD(i), DWORD(1000 + i), 1};
    }
    WriteFile("tavrin.bin", ProfileImage(kSerie, kMFD, 1, 2, entries));

    // The 5041st entry still fits.
    ASSERT_TRUE(m_profiler.Append(MakeEntry(0xFFFF00, 999999, 99999, 9)));
    const Bytes full = ReadFile("tavrin.bin");
    ASSERT_EQ(full.size(), 55u + 13u * Profiler::kMaxItems);
    ASSERT_TRUE(m_profiler.Open(kSerie, kMFD));
    ASSERT_EQ(m_profiler.GetItems(), Profiler::kMaxItems);
    m_profiler.MoveLast();
    EXPECT_EQ(m_profiler.GetStartSectorInfo()->GetCOO(), 999999u);

    EXPECT_FALSE(m_profiler.Append(MakeEntry(0, 1, 2, 3)));
    EXPECT_EQ(ReadFile("tavrin.bin"), full);
    EXPECT_TRUE(m_profiler.Open(kSerie, kMFD));
}

TEST_F(ProfilerTest, WhatLiesAtTheOldTemporaryNameIsNeverUsed) {
    // Rewrites go through a unique temporary file of their own: a directory or a link planted at
    // "tav.tmp" changes nothing and is left alone. (The failures of each step are in the rewrite
    // fault tests.)
    const Bytes image = ProfileImage(kSerie, kMFD, 1, 2, {{0, 1, 2, 3}});
    WriteFile("tavrin.bin", image);
    ASSERT_EQ(::mkdir("tav.tmp", 0700), 0);
    EXPECT_TRUE(m_profiler.Append(MakeEntry(256, 2, 3, 4)));
    ASSERT_EQ(::rmdir("tav.tmp"), 0);
    ASSERT_EQ(::symlink("/dev/full", "tav.tmp"), 0);
    EXPECT_TRUE(m_profiler.Append(MakeEntry(512, 3, 4, 5)));
    ASSERT_TRUE(IsRegularFile("tavrin.bin"));
    EXPECT_EQ(ReadFile("tavrin.bin").size(), image.size() + 26);
    EXPECT_TRUE(m_profiler.Open(kSerie, kMFD));
    EXPECT_EQ(m_profiler.GetItems(), 3);
    struct stat st;
    EXPECT_EQ(::lstat("tav.tmp", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ProfilerTest, NewBuildsTheProfileFromAWholeDownload) {
    // An older profile of another printer is replaced.
    WriteFile("tavrin.bin", ProfileImage("OTHER", "OTHER", 1, 2, {{0, 1, 2, 3}}));
    std::vector<Bytes> sectors(12, SectorBytes(1));
    sectors[0] = SectorBytes(3, 1, 1107249611, 1);
    sectors[8] = SectorBytes(3, 12345, 1110882600, 7);
    sectors[9] = SectorBytes(2, 77, 1110882700, 7);
    Bytes download = DownloadFile(sectors);
    // A trailing piece shorter than a sector is ignored even when it looks like a start sector.
    Bytes tail = SectorBytes(3, 99, 1110882800, 1);
    download.insert(download.end(), tail.begin(), tail.begin() + 200);
    WriteFile("whole.bin", download);

    ASSERT_TRUE(m_profiler.New(kSerie, kMFD, test::ReadBackFile("whole.bin")));
    Bytes file = ReadFile("tavrin.bin");
    ExpectEntries(file, {{0, 1, 1107249611, 1}, {2048, 12345, 1110882600, 7}});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data())), kSerie);
    EXPECT_EQ(GetLE(file, 43, 4), kStartSeconds);
    EXPECT_TRUE(m_profiler.Open(kSerie, kMFD));
}

TEST_F(ProfilerTest, NewWithoutMFDSectors) {
    struct Case {
        const char* what;
        size_t length;
    };
    for (const Case& c : {Case{"empty", 0}, Case{"MF only", 524288}, Case{"MF and a piece", 524288 + 255}}) {
        SCOPED_TRACE(c.what);
        Bytes download(c.length, 3);
        WriteFile("short.bin", download);
        ASSERT_TRUE(m_profiler.New(kSerie, kMFD, test::ReadBackFile("short.bin")));
        ExpectEntries(ReadFile("tavrin.bin"), {});
    }
    // No download file: false, and the empty profile stays.
    EXPECT_FALSE(m_profiler.New(kSerie, kMFD, test::ReadBackFile("missing.bin")));
    ExpectEntries(ReadFile("tavrin.bin"), {});
}

TEST_F(ProfilerTest, AppendFromAPartialDownloadTakesOverKnownAddresses) {
    WriteFile("tavrin.bin",
              ProfileImage(kSerie, kMFD, 1, 2, {{0x0000, 10, 100000, 1}, {0x1200, 50, 200000, 1}}));
    std::vector<Bytes> sectors(14, SectorBytes(1));
    sectors[0] = SectorBytes(3, 40, 150000, 1);   // unknown, before any known one: no address, not added
    sectors[2] = SectorBytes(3, 50, 200000, 1);   // known at 0x1200: the address jumps there
    sectors[10] = SectorBytes(3, 90, 300000, 1);  // 8 sectors later: 0x1A00
    sectors[11] = SectorBytes(3, 91, 300000, 1);  // same date as the one just added: known now
    sectors[12] = SectorBytes(3, 92, 400000, 2);  // 0x1A00 + 256 once the duplicate took over
    sectors[13] = SectorBytes(3, 11, 100000, 1);  // the earlier known entry: the address jumps back
    WriteFile("partial.bin", DownloadFile(sectors));

    ASSERT_TRUE(m_profiler.Append(kSerie, kMFD, test::ReadBackFile("partial.bin")));
    ExpectEntries(
        ReadFile("tavrin.bin"),
        {{0x0000, 10, 100000, 1}, {0x1200, 50, 200000, 1}, {0x1A00, 90, 300000, 1}, {0x1B00, 92, 400000, 2}});
    EXPECT_TRUE(m_profiler.IsOpen());
    EXPECT_EQ(m_profiler.GetItems(), 4);

    // Again with the same file: everything is known, nothing changes.
    const Bytes before = ReadFile("tavrin.bin");
    ASSERT_TRUE(m_profiler.Append(kSerie, kMFD, test::ReadBackFile("partial.bin")));
    EXPECT_EQ(ReadFile("tavrin.bin"), before);
}

// The same download with damaged start sectors: the profile takes them by their type byte as it
// takes the sound ones, and tells what it did with each and where the file's sectors lie.
TEST_F(ProfilerTest, AppendNotesDamagedStartSectorsAndPlacesTheFilesSectors) {
    WriteFile("tavrin.bin",
              ProfileImage(kSerie, kMFD, 1, 2, {{0x0000, 10, 100000, 1}, {0x1200, 50, 200000, 1}}));
    std::vector<Bytes> sectors(14, SectorBytes(1));
    sectors[0] = SectorBytes(3, 40, 150000, 1);
    sectors[2] = SectorBytes(3, 50, 200000, 1);
    sectors[10] = SectorBytes(3, 90, 300000, 1);
    sectors[11] = SectorBytes(3, 91, 300000, 1);
    sectors[12] = SectorBytes(3, 92, 400000, 2);
    sectors[13] = SectorBytes(3, 11, 100000, 1);
    for (int i : {0, 2, 10})
        sectors[i][254] ^= 0xFF;
    WriteFile("partial.bin", DownloadFile(sectors));

    ASSERT_TRUE(m_profiler.Append(kSerie, kMFD, test::ReadBackFile("partial.bin")));
    ExpectEntries(
        ReadFile("tavrin.bin"),
        {{0x0000, 10, 100000, 1}, {0x1200, 50, 200000, 1}, {0x1A00, 90, 300000, 1}, {0x1B00, 92, 400000, 2}});
    const ProfileScan& scan = m_profiler.LastScan();
    ASSERT_TRUE(scan.bScanned);
    ASSERT_EQ(scan.nDamaged, 3u);
    ASSERT_EQ(scan.damaged.size(), 3u);
    const long mfd = Profiler::kMFDOffset;
    const struct {
        long offset;
        bool placed;
        DWORD address;
        ProfileScan::Taken taken;
        DWORD coo;
    } expected[] = {
        {mfd, false, 0, ProfileScan::kNotPlaced, 40},
        {mfd + 2 * 256, true, 0x1200, ProfileScan::kKnown, 50},
        {mfd + 10 * 256, true, 0x1A00, ProfileScan::kAdded, 90},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scan.damaged[i].offset, expected[i].offset);
        EXPECT_EQ(scan.damaged[i].bPlaced, expected[i].placed);
        EXPECT_EQ(scan.damaged[i].address, expected[i].address);
        EXPECT_EQ(scan.damaged[i].taken, expected[i].taken);
        EXPECT_EQ(scan.damaged[i].entry.GetCOO(), expected[i].coo);
    }
    // Before the first known start sector nothing is placed; from there on the running address,
    // which jumps at sectors 11 (the duplicate) and 13 (back to the first entry).
    const struct {
        int sector;
        bool placed;
        DWORD address;
    } places[] = {{0, false, 0},      {1, false, 0},      {2, true, 0x1200},  {9, true, 0x1900},
                  {11, true, 0x1A00}, {12, true, 0x1B00}, {13, true, 0x0000}, {20, true, 0x0700}};
    for (const auto& p : places) {
        SCOPED_TRACE(p.sector);
        DWORD address = 0xDEAD;
        EXPECT_EQ(scan.Place(mfd + 256 * p.sector, address), p.placed);
        if (p.placed) {
            EXPECT_EQ(address, p.address);
        }
    }
}

TEST_F(ProfilerTest, AppendFromADownloadOfTheBriefExample) {
    // Known start sector at 0x1200 first in the file, a new one 8 sectors later.
    WriteFile("tavrin.bin", ProfileImage(kSerie, kMFD, 1, 2, {{0x1200, 50, 200000, 1}}));
    std::vector<Bytes> sectors(9, SectorBytes(1));
    sectors[0] = SectorBytes(3, 50, 200000, 1);
    sectors[8] = SectorBytes(3, 60, 200100, 1);
    WriteFile("partial.bin", DownloadFile(sectors));
    ASSERT_TRUE(m_profiler.Append(kSerie, kMFD, test::ReadBackFile("partial.bin")));
    ExpectEntries(ReadFile("tavrin.bin"), {{0x1200, 50, 200000, 1}, {0x1A00, 60, 200100, 1}});
}

TEST_F(ProfilerTest, AppendFromADownloadNeedsThisPrintersProfile) {
    WriteFile("partial.bin", DownloadFile({SectorBytes(3, 1, 2, 3)}));

    // Another printer's profile is removed and nothing is added.
    WriteFile("tavrin.bin", ProfileImage("OTHER", kMFD, 1, 2, {}));
    EXPECT_TRUE(m_profiler.Append(kSerie, kMFD, test::ReadBackFile("partial.bin")));
    EXPECT_FALSE(Exists("tavrin.bin"));
    EXPECT_FALSE(m_profiler.IsOpen());

    // No download file.
    const Bytes image = ProfileImage(kSerie, kMFD, 1, 2, {});
    WriteFile("tavrin.bin", image);
    EXPECT_FALSE(m_profiler.Append(kSerie, kMFD, test::ReadBackFile("missing.bin")));
    EXPECT_EQ(ReadFile("tavrin.bin"), image);
}

TEST_F(ProfilerTest, DataAtualReadsTheMachinesLocalDate) {
    EXPECT_EQ(m_profiler.DataAtual().GetSec(), kStartSeconds);
    m_machine.advance(pc::Micros(86400 + 61) * 1000000);
    EXPECT_EQ(m_profiler.DataAtual().GetSec(), kStartSeconds + 86400 + 61);
}

// ---- The text dump ---------------------------------------------------------------------------

std::string ReadText(const char* name) {
    Bytes bytes = ReadFile(name);
    return std::string(bytes.begin(), bytes.end());
}

const char kRule[] = "--------------------------------------------------------\r\n";

TEST_F(ProfilerTest, DumpOfTheExampleProfile) {
    // Created 01/02/2005 09:15:00, last extended 15/03/2005 10:30:05.
    const Bytes image = ProfileImage(kSerie, kMFD, 1107249300, 1110882605,
                                     {{0x0000, 1, 1107249611, 1}, {0x2300, 12345, 1110882600, 1}});
    WriteFile("tavrin.bin", image);
    ASSERT_TRUE(m_profiler.Open());
    const std::string expected = std::string(kRule) +
                                 "Numero de Serie:    SERIE-EXEMPLO-000001\r\n"
                                 "No. de Serie MFD:   MFD-EXEMPLO-00000001\r\n"
                                 "Data de criacao:    01/02/2005 09:15:00\r\n"
                                 "Ultima atualizacao: 15/03/2005 10:30:05\r\n" +
                                 kRule +
                                 "Address   Data                 COO     User\r\n"
                                 "00000000  01/02/2005 09:20:11  000001  001\r\n"
                                 "00002300  15/03/2005 10:30:00  012345  001\r\n" +
                                 kRule;
    ASSERT_TRUE(m_profiler.SaveToTxt("dump.txt"));
    EXPECT_EQ(ReadText("dump.txt"), expected);
    // The cursor ends on the last entry; the profile file is untouched.
    EXPECT_EQ(m_profiler.GetStartSectorInfo()->GetAddress(), 0x2300u);
    EXPECT_EQ(ReadFile("tavrin.bin"), image);

    // An existing, longer text file is emptied first.
    WriteFile("dump.txt", Bytes(5000, 'x'));
    ASSERT_TRUE(m_profiler.SaveToTxt("dump.txt"));
    EXPECT_EQ(ReadText("dump.txt"), expected);
}

TEST_F(ProfilerTest, DumpOfAnEmptyProfile) {
    WriteFile("tavrin.bin", ProfileImage(kSerie, kMFD, 0, 0, {}));
    ASSERT_TRUE(m_profiler.Open());
    ASSERT_TRUE(m_profiler.SaveToTxt("dump.txt"));
    EXPECT_EQ(ReadText("dump.txt"), std::string(kRule) +
                                        "Numero de Serie:    SERIE-EXEMPLO-000001\r\n"
                                        "No. de Serie MFD:   MFD-EXEMPLO-00000001\r\n"
                                        "Data de criacao:    01/01/1970 00:00:00\r\n"
                                        "Ultima atualizacao: 01/01/1970 00:00:00\r\n" +
                                        kRule + "Address   Data                 COO     User\r\n" + kRule);
    EXPECT_TRUE(m_profiler.IsBOF());
}

TEST_F(ProfilerTest, DumpOfLongFieldsAndADamagedProfile) {
    // 21 characters of printer serial, an empty MFD serial, a seven-digit COO, user 255.
    Bytes image = ProfileImage("ABCDEFGHIJKLMNOPQRSTU", "", 0, 0, {{0xFFFFFF00, 1234567, 0, 255}});
    WriteFile("tavrin.bin", image);
    ASSERT_TRUE(m_profiler.Open());
    ASSERT_TRUE(m_profiler.SaveToTxt("dump.txt"));
    std::string text = ReadText("dump.txt");
    EXPECT_NE(text.find("\r\nNumero de Serie:    ABCDEFGHIJKLMNOPQRSTU\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nNo. de Serie MFD:   \r\n"), std::string::npos);
    const std::string line = "FFFFFF00  01/01/1970 00:00:00  1234567  255\r\n";
    size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(line.find("255"), 40u);

    // Serial fields with no zero byte (a damaged file): printed to the end of their field only.
    std::memset(&image[0], 'A', 22);
    std::memset(&image[22], 'B', 21);
    WriteFile("tavrin.bin", image);
    ASSERT_TRUE(m_profiler.Open());
    ASSERT_TRUE(m_profiler.SaveToTxt("dump.txt"));
    text = ReadText("dump.txt");
    EXPECT_NE(text.find("\r\nNumero de Serie:    " + std::string(22, 'A') + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nNo. de Serie MFD:   " + std::string(21, 'B') + "\r\n"), std::string::npos);

    // A line feed inside a serial field ends a line like every other: CR LF, never a bare LF.
    WriteFile("tavrin.bin", ProfileImage("AB\nCD", "\nEF\n", 0, 0, {}));
    ASSERT_TRUE(m_profiler.Open());
    ASSERT_TRUE(m_profiler.SaveToTxt("dump.txt"));
    text = ReadText("dump.txt");
    EXPECT_NE(text.find("\r\nNumero de Serie:    AB\r\nCD\r\nNo. de Serie MFD:   \r\nEF\r\n\r\nData"),
              std::string::npos)
        << text;
}

TEST_F(ProfilerTest, DumpNeedsALoadedProfileAndAFile) {
    EXPECT_FALSE(m_profiler.SaveToTxt("dump.txt"));
    EXPECT_FALSE(Exists("dump.txt"));
    WriteFile("tavrin.bin", ProfileImage(kSerie, kMFD, 0, 0, {}));
    ASSERT_TRUE(m_profiler.Open());
    EXPECT_FALSE(m_profiler.SaveToTxt("no-such-dir/dump.txt"));
    m_profiler.Close();
    EXPECT_FALSE(m_profiler.SaveToTxt("dump.txt"));
    EXPECT_FALSE(Exists("dump.txt"));
}

}  // namespace
