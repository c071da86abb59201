// The printer's memories (memories.h).
#include "sim/memories.h"

#include <algorithm>
#include <cstring>

#include "codec/crc.h"

namespace sim {
namespace {

// A well-mixed 64-bit value of (a, b): the printer's deterministic source of variety.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    // Unsigned arithmetic wraps, so a given pair yields the same value on every host. Sectors are
    // rebuilt from this function on each read instead of being stored; changing a constant changes
    // document lengths as well as contents.
    std::uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Low byte first whatever the host's byte order: 0x00012345 is written as 45 23 01 00.
void putLe32(unsigned char* at, std::uint32_t v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
    at[2] = static_cast<unsigned char>(v >> 16);
    at[3] = static_cast<unsigned char>(v >> 24);
}

// Seals the 254 bytes before the CRC, so it must run after every other byte of the sector is in
// place.
void sealSector(unsigned char* sector) {
    const WORD crc = CCRC::CalcCRC16(static_cast<const void*>(sector), 254);
    sector[254] = static_cast<unsigned char>(crc);
    sector[255] = static_cast<unsigned char>(crc >> 8);
}

// Printed text of a document: words, numbers, runs of spaces and rules, as a receipt looks.
void printText(unsigned char* out, std::size_t count, std::uint64_t seed) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::size_t i = 0;
    std::uint64_t n = 0;
    while (i < count) {
        const std::uint64_t r = mix(seed, n++);
        // A run has a base length of 2 to 13. Spaces can stretch it to 32 and rules to 42; the
        // other four cases of six stay words of the base length.
        std::size_t length = 2 + (r >> 8) % 12;
        unsigned char fill = 0;
        switch (r % 6) {
            case 0:
                fill = ' ';
                length += (r >> 16) % 20;
                break;
            case 1:
                fill = (r >> 24) % 2 ? '-' : '=';
                length += (r >> 16) % 30;
                break;
            default:
                break;
        }
        // The test on `i` cuts the last run short, so exactly `count` bytes are written.
        for (std::size_t k = 0; k < length && i < count; ++k, ++i) {
            out[i] = fill ? fill : static_cast<unsigned char>(kLetters[mix(r, k) % 36]);
        }
    }
}

}  // namespace

// Packs 32 bits of time and 8 of user into bytes 5 to 10. Time bit 24 sits apart from the rest, at
// the top of byte 9, and pushes the user down one bit, so its lowest bit lands at the top of byte
// 10. User 3 with that time bit set gives 0x81, 0x80 in the last two bytes.
void packTimeAndUser(unsigned char* s, std::uint32_t time, int user) {
    const unsigned u = static_cast<unsigned>(user) & 0xFF;
    s[5] = static_cast<unsigned char>(time);
    s[6] = static_cast<unsigned char>(time >> 8);
    s[7] = static_cast<unsigned char>(time >> 16);
    s[8] = static_cast<unsigned char>((time >> 25) & 0x7F);
    s[9] = static_cast<unsigned char>(((time >> 24) & 1) << 7 | (u >> 1));
    s[10] = static_cast<unsigned char>((u & 1) << 7);
}

Memories::Memories(const PrinterDescription& description) : m_description(description) {
    const MemoryPlan& plan = m_description.memories;
    m_faults = plan.faults;
    // damageIfFaulty searches this list by halves, which needs it sorted.
    std::sort(m_faults.begin(), m_faults.end());
    m_total = m_description.mfdTotalSize;
    m_startSeconds = static_cast<std::uint32_t>(secondsSinceEpoch(plan.start));
    // Documents of one day are spread from the start time on, at most ten minutes apart, so that
    // every document of a day carries that day's date.
    const long timeOfDay = plan.start.hour * 3600L + plan.start.minute * 60L + plan.start.second;
    const long perDay = std::max(1, plan.documentsPerDay);
    // A start at 08:00 with 100 documents a day leaves 57600 / 100 = 576 seconds between them;
    // with 50 a day the 1152 is cut to 600. The lower bound of 1 keeps times moving when a day has
    // more documents than seconds left.
    m_spacing = static_cast<std::uint32_t>(std::clamp((86400L - timeOfDay) / perDay, 1L, 600L));
    for (const UserDocuments& u : plan.users) {
        for (std::uint32_t i = 0; i < u.documents; ++i) {
            if (!appendDocument(u.user, u.firstCoo + i)) {
                break;  // checkDescription refuses plans that do not fit; stop at a full MFD.
            }
        }
        // issueDocuments carries on from the last user in the plan. A user with no documents
        // leaves firstCoo - 1 here, so the next one issued gets firstCoo.
        m_lastUser = u.user;
        m_lastCoo = u.firstCoo + u.documents - 1;
    }
}

std::uint32_t Memories::documentTime(std::uint32_t index) const {
    const MemoryPlan& plan = m_description.memories;
    const std::uint32_t perDay = static_cast<std::uint32_t>(std::max(1, plan.documentsPerDay));
    // `index` counts documents across all users. With 100 a day and 576 seconds between them,
    // document 205 falls 2 days and 5 * 576 = 2880 seconds after the start.
    return m_startSeconds + (index / perDay) * 86400u + (index % perDay) * m_spacing;
}

// The length is never stored: appendDocument uses it to reserve space and sector() to find its way
// back, so it must depend on nothing but the plan and the index. The 1 added to the span makes the
// maximum reachable: 2 to 5 sectors gives a span of 4.
std::uint32_t Memories::documentSectors(std::uint32_t index) const {
    const MemoryPlan& plan = m_description.memories;
    const std::uint32_t span =
        static_cast<std::uint32_t>(plan.maxSectorsPerDocument - plan.minSectorsPerDocument + 1);
    return static_cast<std::uint32_t>(plan.minSectorsPerDocument) +
           static_cast<std::uint32_t>(mix(plan.seed, index) % span);
}

bool Memories::appendDocument(int user, std::uint32_t coo) {
    const MemoryPlan& plan = m_description.memories;
    const std::uint32_t index = m_documents;
    const std::uint32_t perDay = static_cast<std::uint32_t>(std::max(1, plan.documentsPerDay));
    // A block holds documents of one user and one day, up to documentsPerBlock of them; any other
    // document opens a new block, which costs one more sector for its start.
    const bool newBlock = m_blocks.empty() || index % perDay == 0 || m_blocks.back().user != user ||
                          m_blocks.back().documents >= static_cast<std::uint32_t>(plan.documentsPerBlock);
    const std::uint64_t needed = (documentSectors(index) + (newBlock ? 1 : 0)) * std::uint64_t(kSectorSize);
    // Tested before anything changes, so a refused document leaves the memory as it was. `needed`
    // is 64 bits wide, which keeps the sum from wrapping.
    if (m_used + needed > m_total) {
        return false;
    }
    if (newBlock) {
        Block b;
        b.address = m_used;
        b.user = user;
        // The start sector carries the COO before the block's first document. A block opened by
        // COO 101 stores 100, and sector() numbers its third document 100 + 1 + 2 = 103.
        b.coo = coo - 1;
        b.time = documentTime(index);
        b.firstDocument = index;
        b.documents = 0;
        b.sectors = 1;
        m_blocks.push_back(b);
    }
    Block& b = m_blocks.back();
    b.documents += 1;
    b.sectors += documentSectors(index);
    m_used += static_cast<std::uint32_t>(needed);
    m_documents += 1;
    return true;
}

// Returns how many documents were really added, which is fewer than asked once the memory is full
// or the COO reaches 999999. With no user yet, numbering begins at COO 1 of user 1.
std::uint32_t Memories::issueDocuments(std::uint32_t count) {
    if (m_lastUser < 0) {
        m_lastUser = 1;
        m_lastCoo = 0;
    }
    std::uint32_t issued = 0;
    while (issued < count && m_lastCoo < 999999 && appendDocument(m_lastUser, m_lastCoo + 1)) {
        m_lastCoo += 1;
        issued += 1;
    }
    return issued;
}

// Writes no sector: it only sets where issueDocuments goes on, which adds 1 to the last COO. A
// different user makes appendDocument open a block with the next document.
void Memories::startUser(int user, std::uint32_t firstCoo) {
    m_lastUser = user;
    m_lastCoo = firstCoo - 1;
}

// Builds the sector from the block list and the plan, so repeated reads agree. Addresses from
// m_used on read as 0xFF, and that early return also keeps the block search from running on an
// empty list.
void Memories::sector(std::uint32_t address, unsigned char* out) const {
    if (address >= m_used) {
        std::memset(out, 0xFF, kSectorSize);
        return;
    }
    // Blocks are appended in rising address order, so the one before the first that starts beyond
    // `address` contains it.
    auto it = std::upper_bound(m_blocks.begin(), m_blocks.end(), address,
                               [](std::uint32_t a, const Block& b) { return a < b.address; });
    const Block& b = *(it - 1);
    std::memset(out, 0, kSectorSize);
    if (address == b.address) {
        out[0] = kStartSectorType;
        putLe32(out + 1, b.coo);
        packTimeAndUser(out, b.time, b.user);
        sealSector(out);
        damageIfFaulty(address, out);
        return;
    }
    std::uint32_t offset = (address - b.address) / kSectorSize - 1;  // sectors into the documents
    std::uint32_t index = b.firstDocument;
    // Walks the documents until the offset falls inside one. With lengths 3 and 4, the sector five
    // past the block's start has offset 4; taking off 3 leaves 1, the second sector of the second
    // document.
    while (offset >= documentSectors(index)) {
        offset -= documentSectors(index);
        ++index;
    }
    out[0] = offset == 0 ? kDocumentFirstSectorType : kDocumentSectorType;
    putLe32(out + 1, b.coo + 1 + (index - b.firstDocument));
    packTimeAndUser(out, documentTime(index), b.user);
    // Fills bytes 11 to 253, between the header and the CRC. Seeding by address gives each sector
    // its own text.
    printText(out + 11, 243, mix(m_description.memories.seed, address));
    sealSector(out);
    damageIfFaulty(address, out);
}

void Memories::damageIfFaulty(std::uint32_t address, unsigned char* out) const {
    // Must follow sealSector, which would otherwise write a matching CRC over the damage.
    if (std::binary_search(m_faults.begin(), m_faults.end(), address)) {
        out[254] = static_cast<unsigned char>(~out[254]);  // a stored CRC that cannot match
    }
}

void Memories::mf(std::uint32_t offset, unsigned char* out, std::size_t count) const {
    // A nonzero random size replaces the records below altogether; what lies past it reads as
    // 0xFF.
    if (const std::uint32_t random = std::min(m_description.memories.mfRandomSize, kMfSize)) {
        const std::uint64_t seed = mix(m_description.memories.mfRandomSeed, 0x524E44);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t at = offset + static_cast<std::uint32_t>(i);
            // One mixed value supplies eight neighbouring bytes, chosen by absolute offset, so
            // reads split at any point agree. Offset 10 takes byte 2 of value 1.
            out[i] = at < random ? static_cast<unsigned char>(mix(seed, at / 8) >> (8 * (at % 8))) : 0xFF;
        }
        return;
    }
    // 32-byte records: a type, the record number, a date, then digits, as fiscal totals look.
    const std::uint32_t contents = std::min(m_description.memories.mfContentsSize, kMfSize);
    const std::uint64_t seed = mix(m_description.memories.seed, 0x4D46);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t at = offset + static_cast<std::uint32_t>(i);
        if (at >= contents) {
            out[i] = 0xFF;
            continue;
        }
        // Offset 163 is field 3 of record 5: the low byte of a date five days after the start.
        // Only the low 16 bits of the record number are written.
        const std::uint32_t record = at / 32, field = at % 32;
        const std::uint32_t date = m_startSeconds + record * 86400u;
        if (field == 0) {
            out[i] = static_cast<unsigned char>(0x10 + record % 4);
        } else if (field < 3) {
            out[i] = static_cast<unsigned char>(record >> (8 * (field - 1)));
        } else if (field < 7) {
            out[i] = static_cast<unsigned char>(date >> (8 * (field - 3)));
        } else if (field < 24) {
            out[i] = static_cast<unsigned char>('0' + mix(seed, at) % 10);
        } else {
            out[i] = 0;
        }
    }
}

// Has no end of its own: the size is set by sbSelection, and Reader stops there.
void Memories::sb(std::uint32_t offset, unsigned char* out, std::size_t count) const {
    // Machine code looks random to a run-length encoder.
    const std::uint64_t seed = mix(m_description.memories.seed, 0x5342);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t at = offset + static_cast<std::uint32_t>(i);
        out[i] = static_cast<unsigned char>(mix(seed, at / 8) >> (8 * (at % 8)));
    }
}

Selection Memories::mfSelection() const {
    Selection s;
    s.source = Selection::Source::Mf;
    s.end = kMfSize;
    return s;
}

Selection Memories::sbSelection() const {
    Selection s;
    s.source = Selection::Source::Sb;
    s.end = m_description.sbSize;
    return s;
}

Selection Memories::physicalSelection() const {
    Selection s;
    // Runs to the full size of the memory, so the unwritten part is included and reads as 0xFF.
    s.end = m_total;
    return s;
}

Selection Memories::wholeSelection() const {
    Selection s;
    s.end = m_used;
    s.closingSectors = 3;
    return s;
}

Selection Memories::cooSelection(int user, std::uint32_t firstCoo, std::uint32_t lastCoo) const {
    // The user goes above the low 24 bits and the COO within them, so one comparison with a
    // block's key orders by user first.
    const std::uint32_t low = std::uint32_t(user) * 16777216u + firstCoo;
    const std::uint32_t high = std::uint32_t(user) * 16777216u + lastCoo;
    Selection s;
    s.start = m_blocks.empty() ? 0 : m_blocks.front().address;
    for (const Block& b : m_blocks) {
        // No break: the last block below `low` wins. If keys of one user carry COOs 0, 100 and
        // 200, a first COO of 101 starts at the second block. Whole blocks are selected, so
        // documents before the first COO may come along.
        if (b.key() < low) {
            s.start = b.address;
        }
    }
    s.end = m_used;
    s.closingSectors = 6;
    for (const Block& b : m_blocks) {
        // With the same keys, a last COO of 150 or 200 ends at the third block with no closing
        // sectors; 201 finds no such block, so the stretch runs to m_used and gets six.
        if (b.key() >= high) {
            s.end = b.address;
            s.closingSectors = 0;
            break;
        }
    }
    // A stretch that ends before it starts (last COO of an earlier block than the first) is empty.
    s.end = std::max(s.end, s.start);
    return s;
}

Selection Memories::dateSelection(const CommandDate& initial, const CommandDate& final, bool toEnd) const {
    const std::int64_t from = daysSinceEpoch(initial.year, initial.month, initial.day) * 86400;
    // Midnight after the final day, so that day counts in full. Both limits are 64 bits wide to
    // match the block times without wrapping.
    const std::int64_t until = daysSinceEpoch(final.year, final.month, final.day) * 86400 + 86400;
    Selection s;
    s.start = m_blocks.empty() ? 0 : m_blocks.front().address;
    for (const Block& b : m_blocks) {
        // Starts at the last block before the initial day, not the first one on it: with one block
        // each morning, asking from the 10th starts at the block of the 9th.
        if (std::int64_t(b.time) < from) {
            s.start = b.address;
        }
    }
    s.end = m_used;
    s.closingSectors = 6;
    if (!toEnd) {
        for (const Block& b : m_blocks) {
            if (std::int64_t(b.time) > until) {
                s.end = b.address;
                s.closingSectors = 0;
                break;
            }
        }
    }
    // A final date before the initial one gives an empty stretch instead of a negative length.
    s.end = std::max(s.end, s.start);
    return s;
}

Memories::Reader::Reader(const Memories& memories, const Selection& selection)
    : m_memories(memories), m_selection(selection) {}

// Hands out the selection in pieces of any size and returns 0 once it is used up. m_position never
// passes the raw length, so the subtraction cannot wrap.
std::size_t Memories::Reader::read(unsigned char* out, std::size_t max) {
    const std::uint64_t length = m_selection.rawLength();
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(max, length - m_position));
    switch (m_selection.source) {
        case Selection::Source::Mf:
            m_memories.mf(static_cast<std::uint32_t>(m_position), out, count);
            break;
        case Selection::Source::Sb:
            m_memories.sb(static_cast<std::uint32_t>(m_position), out, count);
            break;
        case Selection::Source::Mfd: {
            const std::uint64_t stretch = m_selection.end - m_selection.start;
            for (std::size_t i = 0; i < count;) {
                const std::uint64_t at = m_position + i;
                const std::uint64_t sectorAt = at - at % kSectorSize;
                // The last sector built is kept, so small reads within it do not build it again.
                // Offsets count from the selection's start, which must therefore lie on a sector
                // boundary.
                if (sectorAt != m_sectorAt) {
                    if (sectorAt < stretch) {
                        m_memories.sector(m_selection.start + static_cast<std::uint32_t>(sectorAt), m_sector);
                    } else {
                        std::memset(m_sector, 0xFF, kSectorSize);  // a closing sector
                    }
                    m_sectorAt = sectorAt;
                }
                const std::size_t inSector = static_cast<std::size_t>(at - sectorAt);
                // A piece ends at the sector's edge or the end of the request, whichever comes
                // first.
                const std::size_t piece = std::min(count - i, kSectorSize - inSector);
                std::memcpy(out + i, m_sector + inSector, piece);
                i += piece;
            }
            break;
        }
    }
    m_position += count;
    return count;
}

std::vector<unsigned char> Memories::bytes(const Selection& selection) const {
    std::vector<unsigned char> all(static_cast<std::size_t>(selection.rawLength()));
    Reader reader(*this, selection);
    std::size_t at = 0;
    // Each read returns at least one byte while some remain, so the loop ends; an empty selection
    // never enters it.
    while (at < all.size()) {
        at += reader.read(all.data() + at, all.size() - at);
    }
    return all;
}

}  // namespace sim
