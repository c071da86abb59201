// The simulated printer's memories: start sectors, CRCs, order, determinism, growth, a large MFD,
// and the description file that generates them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "codec/crc.h"
#include "sim/memories.h"

namespace {

// Bytes 5-10 read back as the sector layout gives them, independently of the printer's packing.
std::uint32_t timeOf(const unsigned char* s) {
    // The top byte of the time straddles two sector bytes: its upper seven bits are in byte 8 and
    // its lowest bit is bit 7 of byte 9. For 0x4236B928 the top byte 0x42 is stored as 0x21 in
    // byte 8 and a clear bit 7 in byte 9.
    return std::uint32_t(s[5]) | std::uint32_t(s[6]) << 8 | std::uint32_t(s[7]) << 16 |
           std::uint32_t(((s[8] << 1) | (s[9] >> 7)) & 0xFF) << 24;
}
int userOf(const unsigned char* s) {
    // The user sits one bit off as well: seven bits in byte 9 and the lowest in bit 7 of byte 10.
    // User 7 is 0x03 and 0x80, so 3 << 1 | 1 gives 7. The mask drops the time's bit, which the
    // shift moves to bit 8.
    return ((s[9] << 1) | (s[10] >> 7)) & 0xFF;
}
std::uint32_t cooOf(const unsigned char* s) {
    return std::uint32_t(s[1]) | std::uint32_t(s[2]) << 8 | std::uint32_t(s[3]) << 16 |
           std::uint32_t(s[4]) << 24;
}
// The CRC covers the first 254 bytes and is stored behind them, low byte first.
bool crcHolds(const unsigned char* s) {
    return CCRC::CalcCRC16(static_cast<const void*>(s), 254) == (s[254] | s[255] << 8);
}

// User 1 has COOs 500 to 529 and user 200 has 1 to 45, 75 documents in all. The COO falls at the
// change of user, so a test of ordering has to compare user and COO together.
sim::PrinterDescription twoUsers() {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.memories.seed = 7;
    d.memories.users = {sim::UserDocuments{1, 500, 30}, sim::UserDocuments{200, 1, 45}};
    d.memories.start = sim::CalendarDate{2026, 1, 5, 23, 0, 0};
    d.memories.documentsPerDay = 10;
    d.memories.documentsPerBlock = 4;
    d.memories.minSectorsPerDocument = 1;
    d.memories.maxSectorsPerDocument = 4;
    return d;
}

TEST(SimMemoriesPacking, WorkedExampleOfTheSectorHeader) {
    unsigned char s[256] = {};
    sim::packTimeAndUser(s, 0x4236B928u, 7);
    EXPECT_EQ(std::vector<unsigned char>(s + 5, s + 11),
              (std::vector<unsigned char>{0x28, 0xB9, 0x36, 0x21, 0x03, 0x80}));
    // Packing into the same buffer shows that old bits are replaced. The top time byte is 1, so
    // its single set bit lands in bit 7 of byte 9, beside the upper bits of user 255, and byte 8
    // stays zero.
    sim::packTimeAndUser(s, 0x01000000u, 255);
    EXPECT_EQ(timeOf(s), 0x01000000u);
    EXPECT_EQ(userOf(s), 255);
    EXPECT_EQ(s[8] & 0x80, 0) << "bit 7 of byte 8 is not used";
}

TEST(SimMemoriesMfd, StartSectorsCarryTheDescribedCooDateAndUser) {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.memories.users = {sim::UserDocuments{1, 1, 20}};
    d.memories.start = sim::CalendarDate{2026, 1, 5, 8, 0, 0};
    d.memories.documentsPerDay = 8;
    d.memories.documentsPerBlock = 4;
    // One sector per document makes the layout predictable: a block is a start sector and four
    // document sectors, 5 * 256 = 0x500 bytes.
    d.memories.minSectorsPerDocument = d.memories.maxSectorsPerDocument = 1;
    const sim::Memories m(d);
    // coo is the number just before the block's first document, so a user who begins at COO 1 has
    // 0 in the first start sector.
    struct Expected {
        std::uint32_t address, coo, time;
    };
    // 2026-01-05 08:00:00 is 1767600000; documents ten minutes apart, eight a day.
    const std::vector<Expected> blocks = {
        {0x0000, 0, 1767600000},  {0x0500, 4, 1767602400},  {0x0A00, 8, 1767686400},
        {0x0F00, 12, 1767688800}, {0x1400, 16, 1767772800},
    };
    unsigned char s[256];
    for (const Expected& e : blocks) {
        SCOPED_TRACE(e.address);
        m.sector(e.address, s);
        EXPECT_EQ(s[0], 3);
        EXPECT_EQ(cooOf(s), e.coo);
        EXPECT_EQ(timeOf(s), e.time);
        EXPECT_EQ(userOf(s), 1);
        EXPECT_TRUE(crcHolds(s));
    }
    // Twenty documents fill five blocks of 0x500 bytes, which makes 0x1900.
    EXPECT_EQ(m.used(), 0x1900u);
    EXPECT_EQ(m.remaining(), d.mfdTotalSize - 0x1900u);
    m.sector(0x1900, s);
    EXPECT_EQ(s[0], 0xFF) << "past the used size the MFD is erased";
}

TEST(SimMemoriesMfd, EverySectorIsSealedAndKeysAndDatesIncrease) {
    const sim::Memories m(twoUsers());
    unsigned char s[256];
    std::uint32_t lastKey = 0, lastTime = 0, starts = 0, documents = 0;
    // The used size is a whole number of 256-byte sectors, so this walk meets each one at its
    // first byte.
    for (std::uint32_t a = 0; a < m.used(); a += 256) {
        m.sector(a, s);
        ASSERT_TRUE(crcHolds(s)) << a;
        ASSERT_TRUE(s[0] == 1 || s[0] == 2 || s[0] == 3) << a;
        ASSERT_GE(timeOf(s), lastTime) << a;
        lastTime = timeOf(s);
        if (s[0] == 3) {
            // The user is the high byte of the key, so the step from user 1 to user 200 counts as
            // an increase although the COO drops. This holds while COOs stay below 2^24; here they
            // end at 529.
            const std::uint32_t key = std::uint32_t(userOf(s)) << 24 | cooOf(s);
            if (a > 0) {
                ASSERT_GT(key, lastKey) << a;
            }
            lastKey = key;
            ++starts;
        }
        // A document has one sector of type 1, its further sectors being type 2, so counting type
        // 1 counts documents: 30 + 45 = 75.
        documents += s[0] == 1;
    }
    EXPECT_EQ(documents, 75u);
    EXPECT_EQ(starts, m.blocks().size());
    // The first block of user 200 holds its COO 1 onwards.
    for (const sim::Block& b : m.blocks()) {
        if (b.user == 200) {
            // Zero because the block records the COO before its first document, and this user
            // starts at 1.
            EXPECT_EQ(b.coo, 0u);
            break;
        }
    }
}

TEST(SimMemoriesMfd, TheSameDescriptionGivesTheSameBytes) {
    const sim::Memories a(twoUsers()), b(twoUsers());
    sim::PrinterDescription other = twoUsers();
    // The seed is the sole difference from the other two, so unequal bytes must come from it.
    other.memories.seed = 8;
    const sim::Memories c(other);
    EXPECT_TRUE(a.bytes(a.physicalSelection()) == b.bytes(b.physicalSelection()));
    EXPECT_TRUE(a.bytes(a.mfSelection()) == b.bytes(b.mfSelection()));
    EXPECT_FALSE(a.bytes(a.wholeSelection()) == c.bytes(c.wholeSelection()));
}

TEST(SimMemoriesMfd, IssuedDocumentsExtendTheMfdAndKeepWhatWasThere) {
    sim::Memories m(twoUsers());
    const std::vector<unsigned char> before = m.bytes(m.wholeSelection());
    const std::uint32_t used = m.used();
    // New documents go to the last user, so user 200 moves on from COO 45 by 25 to 70.
    EXPECT_EQ(m.issueDocuments(25), 25u);
    EXPECT_GT(m.used(), used);
    const std::vector<unsigned char> after = m.bytes(m.wholeSelection());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + used, after.begin()));
    // This refers into the block index, whose records may move when it grows, so it is read before
    // more documents are issued.
    const sim::Block& last = m.blocks().back();
    EXPECT_EQ(last.user, 200);
    EXPECT_EQ(last.coo + last.documents, 70u) << "user 200 now runs to COO 70";

    // A user who begins now: a block of its own after the last one, from its first COO, and the
    // sectors already written stay as they were.
    const std::size_t blocks = m.blocks().size();
    const std::uint32_t usedBefore = m.used();
    m.startUser(201, 1);
    // Three documents fit in one block of four, so exactly one block is added.
    EXPECT_EQ(m.issueDocuments(3), 3u);
    ASSERT_EQ(m.blocks().size(), blocks + 1);
    EXPECT_EQ(m.blocks().back().user, 201);
    EXPECT_EQ(m.blocks().back().coo, 0u);
    EXPECT_EQ(m.blocks().back().address, usedBefore);
    EXPECT_EQ(m.blocks().back().documents, 3u);
    const std::vector<unsigned char> later = m.bytes(m.wholeSelection());
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + usedBefore, later.begin()));

    // A full MFD takes no more documents than fit.
    sim::PrinterDescription small = twoUsers();
    // Room for 400 sectors, far less than the documents asked for below, so the return value must
    // be the number really issued.
    small.mfdTotalSize = 256 * 400;
    sim::Memories full(small);
    const std::uint32_t issued = full.issueDocuments(100000);
    EXPECT_LT(issued, 100000u);
    EXPECT_LE(full.used(), full.total());
    // The largest document takes four sectors and may need a start sector before it. Issuing stops
    // when the next document does not fit, so less than five sectors can be left.
    EXPECT_LT(full.remaining(), 256u * 5);
}

TEST(SimMemoriesMfd, A64MiBMfdIsGeneratedWithoutHoldingIt) {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.mfdTotalSize = 64u << 20;
    // No documents to begin with: the MFD is filled by issueDocuments() alone.
    d.memories.users = {sim::UserDocuments{1, 1, 0}};
    sim::Memories m(d);
    m.issueDocuments(999999);
    EXPECT_GT(m.used(), (64u << 20) - 2048);
    // The index holds one record per block, far below the MFD's size.
    EXPECT_LT(m.blocks().capacity() * sizeof(sim::Block), 4u << 20);
    unsigned char s[256];
    m.sector(m.blocks().back().address, s);
    EXPECT_EQ(s[0], 3);
    EXPECT_TRUE(crcHolds(s));
    // The one user starts at COO 1, so the last COO, the block's base plus its documents, equals
    // the number of documents.
    EXPECT_EQ(cooOf(s) + m.blocks().back().documents, m.documentCount());
}

// --- the description file ---

TEST(SimDescription, DefaultsAndTheDefectSwitch) {
    sim::PrinterDescription d;
    std::string error;
    // An empty object is a complete description: fields that are left out take defaults.
    ASSERT_TRUE(sim::parseDescription("{}", d, error)) << error;
    EXPECT_EQ(d.model, "VT-410 LX");
    EXPECT_TRUE(d.hasFirmwareDefect());
    ASSERT_TRUE(sim::parseDescription(R"({"model": "VT-630 LX", "sb_version": "010000"})", d, error))
        << error;
    EXPECT_FALSE(d.hasFirmwareDefect()) << "VT-630 LX 010000 is not a treated printer";
    ASSERT_TRUE(sim::parseDescription(R"({"model": "VT-630 LX", "sb_version": "010102"})", d, error));
    EXPECT_TRUE(d.hasFirmwareDefect());
    // The switch overrides what model and version imply. Both the default printer and the one
    // parsed just before have the defect, so false can come from nowhere else.
    ASSERT_TRUE(sim::parseDescription(R"({"firmware_defect": false})", d, error));
    EXPECT_FALSE(d.hasFirmwareDefect());
}

TEST(SimDescription, ReadsEveryPartOfTheFile) {
    // The second user gives its fields in another order and has no first_coo, and the unanswered
    // fault has no command, so the defaults for both are exercised. The start is a leap day with a
    // T before the time.
    const char* text = R"({
      "serial_number": "ABC", "mfd_serial_number": "DEF", "model": "GQ-88 R", "sb_version": "010102",
      "mfd_total_size": 1048576, "sb_size": 1000, "firmware_defect": true,
      "memories": {"seed": 3, "users": [{"user": 2, "first_coo": 10, "documents": 5}, {"documents": 3, "user": 4}],
                   "start": "2024-02-29T12:00:00", "documents_per_day": 3,
                   "sectors_per_document": [1, 5], "documents_per_block": 2, "mf_contents_size": 100},
      "timing": {"resend_ms": 500, "tries": 3, "switch_pause_ms": 50, "frame_gap_ms": 80, "answer_latency_ms": 0},
      "faults": [{"kind": "bad_crc", "transfer": 2, "package": 3, "times": 2},
                 {"kind": "unanswered", "times": 2},
                 {"kind": "late_answer", "command": "model", "occurrence": 2, "ms": 4000, "byte": 3},
                 {"kind": "pause_inside", "package": 1, "ms": 120, "offset": 10}]
    })";
    sim::PrinterDescription d;
    std::string error;
    ASSERT_TRUE(sim::parseDescription(text, d, error)) << error;
    EXPECT_EQ(d.serialNumber, "ABC");
    EXPECT_EQ(d.sbSize, 1000u);
    ASSERT_EQ(d.memories.users.size(), 2u);
    EXPECT_EQ(d.memories.users[1].user, 4);
    // Taken from the default, since the file gives no first_coo for this user.
    EXPECT_EQ(d.memories.users[1].firstCoo, 1u);
    EXPECT_EQ(d.memories.start.day, 29);
    EXPECT_EQ(d.memories.maxSectorsPerDocument, 5);
    EXPECT_EQ(d.timing.tries, 3);
    ASSERT_EQ(d.faults.size(), 4u);
    EXPECT_EQ(d.faults[0].transfer, 2);
    EXPECT_EQ(d.faults[0].times, 2);
    // A fault of this kind without a command applies to the connection test, not to whatever
    // command comes along.
    EXPECT_EQ(d.faults[1].command, sim::Command::ConnectionTest);
    EXPECT_FALSE(d.faults[1].anyCommand);
    EXPECT_EQ(d.faults[2].command, sim::Command::Model);
    // The file's "byte" arrives as offset, and its "ms" as value, as the pause of 120 below shows.
    EXPECT_EQ(d.faults[2].offset, 3);
    EXPECT_EQ(d.faults[3].value, 120);
}

TEST(SimDescription, BadFilesAndFieldsAreNamed) {
    struct Case {
        const char* json;
        const char* says;
    };
    // A message gives the path to the field, with an index inside lists, as in memories.users[1].
    // A field given twice is named without its path: "tries", not "timing.tries".
    const std::vector<Case> cases = {
        {"{", "not valid JSON"},
        {R"({"modle": "X"})", "field modle: unknown field"},
        {R"({"model": 5})", "field model: expected a text"},
        {R"({"model": "123456789012345678901"})", "field model: longer than 20"},
        {R"({"sb_version": "01030"})", "field sb_version"},
        {R"({"mfd_total_size": 1000})", "field mfd_total_size: must be a multiple of 256"},
        {R"({"mfd_total_size": 4096})", "field mfd_total_size: the documents need more"},
        {R"({"memories": {"users": [{"user": 3}, {"user": 2}]}})",
         "field memories.users[1]: users must come in order"},
        {R"({"memories": {"users": [{"user": 300}]}})",
         "field memories.users[0].user: must be from 0 to 255"},
        {R"({"memories": {"start": "2026-02-30 00:00:00"}})", "field memories.start"},
        {R"({"memories": {"sectors_per_document": [3, 1]}})", "field memories.sectors_per_document"},
        {R"({"faults": [{"kind": "gremlins"}]})", "field faults[0].kind"},
        {R"({"faults": [{"kind": "bad_crc", "command": "model"}]})",
         "field faults[0].command: unknown field"},
        {R"({"faults": [{"kind": "refuse_command", "command": "mfd_by_weather"}]})",
         "field faults[0].command"},
        {R"({"faults": [{"kind": "oversize_length", "length": 4096}]})", "field faults[0].length"},
        {R"({"timing": {"tries": 0}})", "field timing.tries"},
        {R"({"model": "A", "model": "B"})", "field model: given more than once"},
        {R"({"timing": {"tries": 2, "tries": 3}})", "field tries: given more than once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        sim::PrinterDescription d;
        std::string error;
        EXPECT_FALSE(sim::parseDescription(c.json, d, error));
        // The table holds just the part of the message that matters, so a search is enough; the
        // message may go on after it.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
    sim::PrinterDescription d;
    std::string error;
    EXPECT_FALSE(sim::loadDescription("/nonexistent/printer.json", d, error));
    EXPECT_NE(error.find("/nonexistent/printer.json"), std::string::npos);

    // What is not a regular file of a sane size is refused at once: an endless device, a FIFO
    // nobody writes (which would block a plain open), a directory, a file past 1 MiB.
    char dir[] = "/tmp/sim_description_XXXXXX";
    // mkdtemp writes the final name over the XXXXXX, so dir must be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo.json";
    const std::string big = std::string(dir) + "/big.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A million-odd characters (1 << 20) plus 13 of JSON around them put the file just past 1 MiB.
    // The temporary stream closes at the end of the statement, so the file is complete when it is
    // read below.
    std::ofstream(big) << "{\"model\": \"" << std::string(1 << 20, 'x') << "\"}";
    for (const std::string& path : {std::string("/dev/zero"), fifo, std::string(dir), big}) {
        error.clear();
        // EXPECT, not ASSERT, so that a failure still reaches the removal of the files.
        EXPECT_FALSE(sim::loadDescription(path, d, error)) << path;
        EXPECT_NE(error.find(path + ": cannot be read"), std::string::npos) << error;
    }
    // The files go first because rmdir removes a directory only when it is empty.
    std::remove(fifo.c_str());
    std::remove(big.c_str());
    rmdir(dir);
}

}  // namespace
