// The description of a simulated printer: who it is, how its memories are generated, whether it has
// the firmware defect, and the faults it is told to have. Everything has a default; a description
// file (JSON) names only what differs from the built-in default printer.
//
// File shape (every field optional; sizes in bytes, times in milliseconds):
//
//   {
//     "serial_number": "VT4100000000000123",   up to 20 characters, sent padded with spaces
//     "mfd_serial_number": "MFD0000000000000456",
//     "model": "VT-410 LX",                      up to 20 characters
//     "sb_version": "010302",                    six digits, sent as three packed-BCD bytes
//     "mfd_total_size": 2097152,                 a multiple of 256, at least the used size
//     "sb_size": 65536,                          length of the basic-software image (ESC 'd')
//     "firmware_defect": true,                   absent: on exactly for the treated model/version
//                                                pairs, off for every other printer
//     "memories": {
//       "seed": 1,                               filler contents and document lengths
//       "users": [{"user": 1, "first_coo": 1, "documents": 400}],
//                                                in order of increasing user number; "user"
//                                                defaults to the position in the list plus one
//       "start": "2025-12-22 08:00:00",          date and time of the first document
//       "documents_per_day": 20,
//       "sectors_per_document": 2,               or [min, max]: chosen per document by the seed
//       "documents_per_block": 6,                a new block also begins with each day and user
//       "mf_contents_size": 4096,                written part of the 524288-byte MF
//       "mf_random_size": 0,                     instead, the MF's first bytes random (and so
//       "mf_random_seed": 1,                     incompressible) from this seed, then erased
//       "faults": [4096, 105728]                 MFD sector addresses whose stored CRC is wrong,
//                                                as a sector damaged in the printer's memory;
//                                                one past the used part is erased until written
//     },
//     "timing": {
//       "resend_ms": 1000,                       silence after a package before it is sent again
//       "tries": 10,                             sends of one package before the transfer is given up
//       "switch_pause_ms": 200,                  after the command answer, before package 0
//       "frame_gap_ms": 200,                     silence inside a command frame that ends it (NAK)
//       "answer_latency_ms": 1                   from the end of a frame to its answer
//     },
//     "faults": [ {"kind": "...", ...}, ... ]
//   }
//
// Faults. Package faults name a transfer ("transfer": n counts the printer's transfers from 1, in
// the order their commands were accepted; 0 or absent: every transfer) and a package ("package":
// the index within the transfer, 0 being the header package; the sequence byte is the index modulo
// 256). "times" (default 1) is how many sends of that package the fault spoils.
//   bad_crc            the package goes out with a wrong CRC
//   ack_not_heard      good control packages for the package are ignored, so it is sent again
//   duplicate_package  once acknowledged, the package is sent again (and acknowledged again)
//   garbage_before     "bytes" (default 5) bytes that begin no package go out before it
//   oversize_length    the length field says "length" (default 4097) instead of the real size
//   pause_inside       a pause of "ms" (default 150) after "offset" bytes (default half the package)
//   sequence_jump      the sequence byte is "by" (default 2) ahead of the right one
//   silent_from        from this package on the printer sends nothing and gives the transfer up
// Command faults name a command ("command", default "connection_test" for unanswered and "any"
// otherwise) and its occurrence ("occurrence": counted from 1 among well-formed frames of that
// command; default 1); "times" (default 1) is how many occurrences from there it spoils.
//   unanswered         the frame gets no answer at all
//   late_answer        answer byte "byte" (default 0) goes out "ms" (default 3500) late
//   refuse_command     the answer is ACK with the refusal bit set (06 00 01)
//   query_nak          the reply begins with NAK (0x15) instead of ACK, at its full length
// Command names: connection_test, serial_number, mfd_serial_number, mfd_total, mfd_remaining,
// sb_version, model, mf, sb, mfd_physical, mfd_whole, mfd_by_coo, mfd_by_date, any.
#ifndef SIM_DESCRIPTION_H
#define SIM_DESCRIPTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/calendar.h"

namespace sim {

// The commands the printer knows, as faults and the log name them.
enum class Command {
    ConnectionTest,
    SerialNumber,
    MfdSerialNumber,
    MfdTotal,
    MfdRemaining,
    SbVersion,
    Model,
    Mf,
    Sb,
    MfdPhysical,
    MfdWhole,
    MfdByCoo,
    MfdByDate,
    Unknown,
};
const char* commandName(Command command);
// The command of a fault's "command" field; "any" gives Unknown with `any` set.
bool commandFromName(const std::string& name, Command& command, bool& any);

struct UserDocuments {
    int user = 1;                 // 0..255
    std::uint32_t firstCoo = 1;   // COO of the user's first document
    std::uint32_t documents = 0;  // how many documents the user has issued
};

// How the MF and the MFD are generated; the same plan always gives the same bytes.
struct MemoryPlan {
    std::uint64_t seed = 1;
    std::vector<UserDocuments> users;
    CalendarDate start;  // date and time of the first document
    int documentsPerDay = 20;
    int minSectorsPerDocument = 2;
    int maxSectorsPerDocument = 2;
    int documentsPerBlock = 6;
    std::uint32_t mfContentsSize = 4096;
    // When not 0: the MF holds this many random bytes from mfRandomSeed instead of its records,
    // so every package of an MF download is a full one of fresh data.
    std::uint32_t mfRandomSize = 0;
    std::uint64_t mfRandomSeed = 1;
    // MFD sector addresses (multiples of 256 below the total size) whose bytes 254-255 do not hold
    // the CRC of the rest: sectors damaged in the printer's own memory. The package CRC still
    // covers them, so they cross the line intact.
    std::vector<std::uint32_t> faults;
};

enum class FaultKind {
    BadCrc,
    AckNotHeard,
    DuplicatePackage,
    GarbageBefore,
    OversizeLength,
    PauseInside,
    SequenceJump,
    SilentFrom,
    Unanswered,
    LateAnswer,
    RefuseCommand,
    QueryNak,
};
const char* faultKindName(FaultKind kind);
bool isPackageFault(FaultKind kind);

struct Fault {
    FaultKind kind = FaultKind::BadCrc;
    // Package faults.
    int transfer = 0;  // 1..: that transfer only; 0: every transfer
    long package = 0;  // index within the transfer, 0 = header package
    // Command faults.
    Command command = Command::Unknown;
    bool anyCommand = true;
    int occurrence = 1;
    // Both.
    int times = 1;
    // The fault's size: garbage bytes, length field, pause or delay in ms, sequence jump.
    long value = 0;
    long offset = -1;  // pause_inside: bytes before the pause (-1: half); late_answer: byte index
};

struct Timing {
    long resendMs = 1000;
    int tries = 10;
    long switchPauseMs = 200;
    long frameGapMs = 200;
    long answerLatencyMs = 1;
};

struct PrinterDescription {
    std::string serialNumber = "VT4100000000000123";
    std::string mfdSerialNumber = "MFD0000000000000456";
    std::string model = "VT-410 LX";
    std::string sbVersion = "010302";
    std::uint32_t mfdTotalSize = 2097152;
    std::uint32_t sbSize = 65536;
    std::optional<bool> firmwareDefect;  // unset: by the table of treated printers
    MemoryPlan memories;
    Timing timing;
    std::vector<Fault> faults;

    // Whether this printer withholds the last package of an MFD transfer whose raw length is a
    // non-zero multiple of 4096.
    bool hasFirmwareDefect() const;
};

// True for the model/version pairs whose MFD requests the downloading program treats itself
// (the model compared after padding with spaces to 20 characters).
bool isTreatedPrinter(const std::string& model, const std::string& sbVersion);

// The built-in default printer: a treated model and version, 400 documents of user 1 over 20 days
// from 22/12/2025.
PrinterDescription defaultPrinter();

// The default printer with every field the JSON text names replaced. False, with one line saying
// which field is wrong and why in `error`, for text that is not JSON, an unknown field, a value of
// the wrong type or range, or memories that do not fit the MFD.
bool parseDescription(const std::string& json, PrinterDescription& description, std::string& error);
// The same from a file; the error names the file.
bool loadDescription(const std::string& path, PrinterDescription& description, std::string& error);
// The checks of parseDescription on a description built in code.
bool checkDescription(const PrinterDescription& description, std::string& error);

}  // namespace sim

#endif
