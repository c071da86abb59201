// The one pass over a download file: the MFD sectors' CRCs, erased sectors (and one erased but for
// its last byte), a hole, a trailing piece, a sector at the boundary of two read pieces and more bad
// sectors than the offsets kept, on small files made here; the line at five offsets and past them;
// and the digest, against values known for SHA-256.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "platform/host/sha256.h"
#include "profile/integrity.h"
#include "support/temp_dir.h"

namespace {

const std::size_t kMf = 524288;

// A sector of kind 'g' (good), 'b' (bad CRC), 'e' (erased) or 'n' (0xFF but its last byte).
std::string MakeSector(char kind, unsigned seed) {
    if (kind == 'e')
        return std::string(256, '\xFF');
    if (kind == 'n')
        return std::string(255, '\xFF') + '\x00';
    std::string s(256, '\0');
    for (std::size_t i = 0; i < 254; ++i)
        s[i] = char((seed * 131 + i * 7) & 0xFF);
    const WORD crc = CCRC::CalcCRC16(s.data(), 254) ^ (kind == 'b' ? 0x0100 : 0);
    s[254] = char(crc & 0xFF);
    s[255] = char(crc >> 8);
    return s;
}

struct Case {
    const char* name;
    std::string sectors;  // one letter a sector, from offset 524288 on
    std::size_t trailing;
    unsigned long written, erased, bad;
    std::vector<long long> offsets;
};

TEST(FileFacts, TheMfdPartsSectorsAreCountedAndTheBadOnesPlaced) {
    const long long m = kMf;
    // Sector 2048 begins the second 1 MiB piece of the file.
    std::string acrossPieces(2100, 'g');
    acrossPieces[2047] = acrossPieces[2048] = 'b';
    // More bad sectors than the offsets kept: the first 1,000 offsets, the whole count.
    const std::string manyBad(1003, 'b');
    std::vector<long long> firstThousand;
    for (long long i = 0; i < 1000; ++i)
        firstThousand.push_back(m + 256 * i);
    const Case cases[] = {
        {"no MFD part", "", 0, 0, 0, 0, {}},
        {"all good, erased closing sectors", "gggeee", 0, 3, 3, 0, {}},
        {"a hole of erased sectors inside is damage", "ggeegb", 0, 6, 0, 3, {m + 512, m + 768, m + 1280}},
        {"a piece shorter than a sector is not a sector", "gbg", 100, 3, 0, 1, {m + 256}},
        {"0xFF but the last byte is written, and bad", "gn", 0, 2, 0, 1, {m + 256}},
        {"more bad sectors than offsets kept", manyBad, 0, 1003, 0, 1003, firstThousand},
        {"sectors on both sides of a piece boundary",
         acrossPieces,
         0,
         2100,
         0,
         2,
         {m + 2047 * 256, m + 2048 * 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::string file(kMf, '\x5A');
        for (std::size_t i = 0; i < c.sectors.size(); ++i)
            file += MakeSector(c.sectors[i], unsigned(i));
        file += std::string(c.trailing, '\x01');
        dir.write("f", file);
        const FileFacts facts = ReadFileFacts(dir.file("f").c_str(), true, false);
        EXPECT_TRUE(facts.bRead && facts.bScanned);
        EXPECT_EQ(facts.nSize, file.size());
        EXPECT_EQ(facts.nSectors, c.written);
        EXPECT_EQ(facts.nErased, c.erased);
        EXPECT_EQ(facts.nBad, c.bad);
        EXPECT_EQ(facts.badOffsets, c.offsets);
        EXPECT_EQ(facts.nTrailing, c.trailing);
    }
    // Shorter than the MF: nothing of an MFD, and a file that is not there is not read.
    test::TempDir dir;
    dir.write("short", std::string(1000, 'g'));
    const FileFacts facts = ReadFileFacts(dir.file("short").c_str(), true, false);
    EXPECT_TRUE(facts.bRead);
    EXPECT_EQ(facts.nSectors + facts.nBad + facts.nTrailing, 0u);
    EXPECT_FALSE(ReadFileFacts(dir.file("none").c_str(), true, true).bRead);
}

// A source that gives `good` bytes of `fill` (erased flash unless said) and then fails.
class FailingSource : public pc::ByteSource {
  public:
    explicit FailingSource(std::size_t good, unsigned char fill = 0xFF) : m_left(good), m_fill(fill) {}
    long readSome(void* lpBytes, std::size_t room, std::string& why) override {
        if (m_left == 0) {
            why = "Input/output error";
            return -1;
        }
        const std::size_t n = room < m_left ? room : m_left;
        std::memset(lpBytes, m_fill, n);
        m_left -= n;
        return long(n);
    }

  private:
    std::size_t m_left;
    unsigned char m_fill;
};

TEST(FileFacts, ASourceThatFailsOrANameThatIsNoFileIsNotRead) {
    FailingSource source(kMf + 4096);
    const FileFacts facts = ReadFileFacts(source, true, true);
    EXPECT_FALSE(facts.bRead);
    EXPECT_EQ(facts.szWhy, "Input/output error");
    EXPECT_TRUE(facts.szSha256.empty() && facts.nSectors == 0 && facts.nErased == 0) << "nothing is kept";
    // Failing after a whole piece of 1 MiB has been read and scanned (its 2,048 MFD sectors all
    // fail their CRC): no size, digest or sector count of that piece is kept as if it were true.
    FailingSource later((1u << 20) + 4096, 0x5A);
    const FileFacts partly = ReadFileFacts(later, true, true);
    EXPECT_FALSE(partly.bRead);
    EXPECT_EQ(partly.nSize, 0u);
    EXPECT_TRUE(partly.szSha256.empty() && !partly.bScanned);
    EXPECT_EQ(partly.nSectors + partly.nBad + partly.nErased + partly.nTrailing, 0u);
    EXPECT_TRUE(partly.badOffsets.empty());
    test::TempDir dir;
    EXPECT_EQ(ReadFileFacts(dir.path().c_str(), true, true).szWhy, "a directory");
}

TEST(FileFacts, TheLineShowsFiveOffsetsAndTheirMfdAddressesWherePlaced) {
    FileFacts facts;
    facts.bRead = facts.bScanned = true;
    facts.nSectors = 2924;
    facts.nBad = 7;
    for (long long i = 0; i < 7; ++i)
        facts.badOffsets.push_back(0x80000 + 0x100 * i);
    // A partial download placed from its first known start sector, 0x200 bytes into the MFD part.
    ProfileScan scan;
    scan.NoteAnchor(0x80200, 0x1A300);
    EXPECT_EQ(IntegrityText(facts, &scan),
              "MFD: 7 of 2,924 sectors fail their CRC, the first at file offsets 0x00080000, 0x00080100, "
              "0x00080200 (MFD address 0x0001A300), 0x00080300 (MFD address 0x0001A400), 0x00080400 (MFD "
              "address 0x0001A500), ...");
    // Exactly five: all of them shown, nothing more to hint at.
    facts.nBad = 5;
    facts.badOffsets.resize(5);
    EXPECT_EQ(IntegrityText(facts, nullptr),
              "MFD: 5 of 2,924 sectors fail their CRC, the first at file offsets 0x00080000, 0x00080100, "
              "0x00080200, 0x00080300, 0x00080400");
    facts.nBad = 0;
    facts.badOffsets.clear();
    EXPECT_EQ(IntegrityText(facts, nullptr), "MFD: 2,924 sectors, all CRCs good");
}

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    auto digest = [](const std::vector<std::string>& pieces) {
        pc::Sha256 sha;
        for (const std::string& p : pieces)
            sha.update(p.data(), p.size());
        return sha.finish();
    };
    EXPECT_EQ(digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest({"abcdbcdecdefdefgefghfghighijhi", "", "jkijkljklmklmnlmnomnopnopq"}),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
