// The printer's memories: the MF, the basic-software image and the MFD, generated from the
// description and never held whole.
//
// MFD layout: 256-byte sectors from address 0, written in blocks. A block begins with a start
// sector and goes on with the sectors of its documents:
//   start sector     byte 0 = 3; bytes 1-4 = COO of the last document before the block (LE);
//                    bytes 5-10 = date and time and user, packed as below; bytes 11-253 = 0;
//                    bytes 254-255 = CRC16 of bytes 0-253 (LE)
//   document sector  byte 0 = 1 (first sector of a document) or 2 (a further one); bytes 1-4 =
//                    the document's COO; bytes 5-10 as in a start sector; bytes 11-253 = printed
//                    text; bytes 254-255 = CRC16
//   packing          b5, b6, b7 = bits 0-23 of the time; b8 = bits 25-31; b9 = bit 24 in bit 7 and
//                    user bits 1-7 in bits 0-6; b10 = user bit 0 in bit 7, bits 0-6 zero
// A new block begins with the first document, the first document of each day, the first document
// of each user, and after `documentsPerBlock` documents. Past the used size the MFD is erased (0xFF).
// A written sector whose address the description lists in memories.faults has a wrong CRC.
// Closing sectors, which end a whole or open-ended MFD transfer, are erased sectors too.
//
// What each download command selects (Selection):
//   ESC 'b'  the MF, 524288 bytes: the first mfContentsSize bytes of records, then 0xFF
//   ESC 'd'  the basic-software image, sbSize bytes
//   ESC 'a'  the physical MFD: [0, total)
//   ESC 'a' 'F'  [0, used) and 3 closing sectors
//   ESC 'a' 'C' / 'D'  [start, end): start is the last start sector whose key (user * 2^24 + COO) is
//            below user * 2^24 + first COO, or whose time is before midnight at the start of the
//            initial day; the first start sector when there is none. End is the first start sector
//            whose key is at least user * 2^24 + last COO, or whose time is after midnight at the
//            end of the final day ("311299": none). When there is none: [start, used) and 6
//            closing sectors.
#ifndef SIM_MEMORIES_H
#define SIM_MEMORIES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/description.h"

namespace sim {

constexpr std::uint32_t kSectorSize = 256;
constexpr std::uint32_t kMfSize = 524288;
constexpr unsigned char kStartSectorType = 3;
constexpr unsigned char kDocumentFirstSectorType = 1;
constexpr unsigned char kDocumentSectorType = 2;

// One block of the MFD, as its start sector describes it.
struct Block {
    std::uint32_t address = 0;  // of the start sector
    int user = 0;
    std::uint32_t coo = 0;            // COO of the last document before the block
    std::uint32_t time = 0;           // seconds since 1970: when the block began (its first document)
    std::uint32_t firstDocument = 0;  // index of its first document among all documents
    std::uint32_t documents = 0;
    std::uint32_t sectors = 1;  // the start sector included
    std::uint32_t key() const { return std::uint32_t(user) * 16777216u + coo; }
};

// The raw bytes of one transfer.
struct Selection {
    enum class Source { Mf, Sb, Mfd };
    Source source = Source::Mfd;
    std::uint32_t start = 0;           // Mfd: the stretch [start, end) of the MFD
    std::uint32_t end = 0;             // Mf, Sb: [0, end) of that memory
    std::uint32_t closingSectors = 0;  // erased sectors sent after the stretch
    std::uint64_t rawLength() const { return std::uint64_t(end - start) + closingSectors * kSectorSize; }
};

// A date of the by-date command, DDMMAA, the year being 2000 + AA.
struct CommandDate {
    int day = 1;
    int month = 1;
    int year = 2000;
};

class Memories {
  public:
    explicit Memories(const PrinterDescription& description);

    std::uint32_t total() const { return m_total; }
    std::uint32_t used() const { return m_used; }
    std::uint32_t remaining() const { return m_total - m_used; }
    std::uint32_t documentCount() const { return m_documents; }
    const std::vector<Block>& blocks() const { return m_blocks; }

    // The 256 bytes of the MFD sector at `address` (a multiple of 256 below total()).
    void sector(std::uint32_t address, unsigned char* out) const;
    // `count` bytes of the MF or the SB image from `offset`.
    void mf(std::uint32_t offset, unsigned char* out, std::size_t count) const;
    void sb(std::uint32_t offset, unsigned char* out, std::size_t count) const;

    // Issues `count` more documents for the last user (user 1 from COO 1 when there is none),
    // continuing its COOs and the dates, as a printer in use does between two downloads. Stops early
    // when the MFD is full or the COO would pass 999999; returns how many were issued.
    std::uint32_t issueDocuments(std::uint32_t count);
    // A user who begins to issue documents: those issued from now on are `user`'s, from COO
    // `firstCoo` (1 or more) on, in a block of their own. Users begin in order of increasing
    // number.
    void startUser(int user, std::uint32_t firstCoo);

    // The stretch each download command selects (see the top of this file).
    Selection mfSelection() const;
    Selection sbSelection() const;
    Selection physicalSelection() const;
    Selection wholeSelection() const;
    Selection cooSelection(int user, std::uint32_t firstCoo, std::uint32_t lastCoo) const;
    // `toEnd`: the final date was "311299", the end of the MFD.
    Selection dateSelection(const CommandDate& initial, const CommandDate& final, bool toEnd) const;

    // Reads a selection's raw bytes in order, a piece at a time.
    class Reader {
      public:
        Reader(const Memories& memories, const Selection& selection);
        // Up to `max` next bytes into `out`; 0 at the end.
        std::size_t read(unsigned char* out, std::size_t max);
        std::uint64_t position() const { return m_position; }

      private:
        const Memories& m_memories;
        Selection m_selection;
        std::uint64_t m_position = 0;
        unsigned char m_sector[kSectorSize];
        std::uint64_t m_sectorAt = ~std::uint64_t(0);  // raw offset of the sector in m_sector
    };
    // All of a selection's raw bytes at once (for checks; a physical MFD may be large).
    std::vector<unsigned char> bytes(const Selection& selection) const;

    // Document properties, by index among all documents.
    std::uint32_t documentTime(std::uint32_t index) const;
    std::uint32_t documentSectors(std::uint32_t index) const;

  private:
    // Adds one document; false when it does not fit the MFD.
    bool appendDocument(int user, std::uint32_t coo);
    // Spoils the stored CRC of a written sector whose address the description lists in `faults`.
    void damageIfFaulty(std::uint32_t address, unsigned char* out) const;

    PrinterDescription m_description;
    std::uint32_t m_total = 0;
    std::uint32_t m_used = 0;
    std::uint32_t m_documents = 0;
    std::uint32_t m_startSeconds = 0;
    std::uint32_t m_spacing = 600;
    std::vector<Block> m_blocks;
    std::vector<std::uint32_t> m_faults;  // sorted
    // Documents of the last user and its last COO, to go on from in issueDocuments.
    int m_lastUser = -1;
    std::uint32_t m_lastCoo = 0;
};

// Packs time and user into bytes 5-10 of a sector (`sector` points at byte 0).
void packTimeAndUser(unsigned char* sector, std::uint32_t time, int user);

}  // namespace sim

#endif
