// The simulated printer's command side against hand-made frames: framing, answers, query replies,
// what each download command selects, and the firmware defect.
#include <gtest/gtest.h>

#include "sim/printer.h"
#include "support/sim_host.h"

namespace {

using simtest::bytesOf;
using simtest::CoreHost;
using simtest::frame;

const std::vector<unsigned char> kAck{0x06, 0x00, 0x00};
const std::vector<unsigned char> kRefused{0x06, 0x00, 0x01};
const std::vector<unsigned char> kNak{0x15, 0x00, 0x00};

// Five blocks whose addresses can be worked out by hand: one sector per document, four documents
// a block, eight a day, ten minutes apart from 05/01/2026 08:00.
//   A 0x0000 COO 0  05/01 08:00   B 0x0500 COO 4  05/01 08:40   C 0x0A00 COO 8  06/01 08:00
//   D 0x0F00 COO 12 06/01 08:40   E 0x1400 COO 16 07/01 08:00   used 0x1900
sim::PrinterDescription handMade() {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.mfdTotalSize = 65536;
    d.memories.users = {sim::UserDocuments{1, 1, 20}};
    d.memories.start = sim::CalendarDate{2026, 1, 5, 8, 0, 0};
    d.memories.documentsPerDay = 8;
    d.memories.documentsPerBlock = 4;
    d.memories.minSectorsPerDocument = d.memories.maxSectorsPerDocument = 1;
    return d;
}

std::vector<unsigned char> esc(const std::string& rest) {
    return bytesOf("\x1b" + rest);
}

TEST(SimPrinterFrames, ConnectionTestIsAcknowledged) {
    sim::Printer printer(sim::defaultPrinter());
    CoreHost host(printer);
    EXPECT_EQ(frame(esc("\x13")), (std::vector<unsigned char>{0x02, 0x04, 0x00, 0x1B, 0x13, 0x2E, 0x00}));
    EXPECT_EQ(host.command(esc("\x13")), kAck);
    EXPECT_EQ(printer.hostErrors(), 0u);
}

TEST(SimPrinterFrames, BrokenFramesGetNakAndThePrinterRecovers) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> badSum = frame(esc("\x13"));
    badSum[5] ^= 0x01;
    std::vector<unsigned char> cut = frame(esc("#("));
    cut.resize(5);
    const std::vector<Case> cases = {
        {"bad checksum", badSum},
        {"length 1", {0x02, 0x01, 0x00, 0x1B}},
        {"length 62", {0x02, 0x3E, 0x00, 0x1B, 0x13}},
        {"frame cut short", cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Printer printer(sim::defaultPrinter());
        CoreHost host(printer);
        EXPECT_EQ(host.exchange(c.bytes), kNak);
        EXPECT_GE(printer.hostErrors(), 1u);
        // After a quiet moment the next good frame is answered as usual.
        EXPECT_EQ(host.command(esc("\x13")), kAck);
    }
}

TEST(SimPrinterFrames, UnknownCommandsAndMalformedPayloadsAreRefused) {
    const std::vector<std::string> payloads = {
        "\x13\x13",           // unknown
        "#Z",                 // unknown query
        "aC00000100000900",   // COO payload too short
        "aC0000010000090A5",  // not a digit
        "aC000001000009256",  // no user 256
        "aC000010000009001",  // first after last
        "aD0101051312",       // date payload too short
        "aD010105011305",     // month 13
        "aD000105311205",     // day 0
        "aD311205010105",     // initial after final
    };
    for (const std::string& p : payloads) {
        SCOPED_TRACE(p);
        sim::Printer printer(sim::defaultPrinter());
        CoreHost host(printer);
        EXPECT_EQ(host.command(esc(p)), kRefused);
        EXPECT_TRUE(printer.idle());
        EXPECT_TRUE(printer.transfers().empty());
    }
}

TEST(SimPrinterQueries, RepliesHaveTheirLayouts) {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.serialNumber = "SN12345";
    d.mfdSerialNumber = "MFD-98765432109876543";
    d.mfdSerialNumber.resize(20);
    d.model = "GQ-88 R";
    d.sbVersion = "010102";
    sim::Printer printer(d);
    CoreHost host(printer);
    const std::string used = std::to_string(printer.memories().used());

    auto text = [](const std::vector<unsigned char>& r, std::size_t from, std::size_t n) {
        return std::string(r.begin() + static_cast<long>(from), r.begin() + static_cast<long>(from + n));
    };
    const std::vector<unsigned char> serial = host.command(esc("#("));
    ASSERT_EQ(serial.size(), 23u);
    EXPECT_EQ(serial[0], 0x06);
    EXPECT_EQ(text(serial, 1, 20), "SN12345             ");

    const std::vector<unsigned char> mfd = host.command(esc("#:"));
    ASSERT_EQ(mfd.size(), 23u);
    EXPECT_EQ(text(mfd, 1, 20), d.mfdSerialNumber);

    const std::vector<unsigned char> total = host.command(esc("#>"));
    ASSERT_EQ(total.size(), 13u);
    EXPECT_EQ(text(total, 1, 10), "0002097152");
    const std::vector<unsigned char> remaining = host.command(esc("#?"));
    ASSERT_EQ(remaining.size(), 13u);
    EXPECT_EQ(std::stoul(text(remaining, 1, 10)), 2097152u - printer.memories().used());

    const std::vector<unsigned char> version = host.command(esc("#)"));
    EXPECT_EQ(version, (std::vector<unsigned char>{0x06, 0x01, 0x01, 0x02, 0x00, 0x00}));

    const std::vector<unsigned char> model = host.command(esc("#<"));
    ASSERT_EQ(model.size(), 45u);
    EXPECT_EQ(model[0], 0x06);
    EXPECT_EQ(text(model, 16, 20), "GQ-88 R             ");
    EXPECT_EQ(printer.hostErrors(), 0u);
}

// What each download command selects, against the addresses worked out by hand above.
TEST(SimPrinterDownloads, EachCommandSendsItsStretch) {
    struct Case {
        const char* payload;
        std::uint32_t start, end, closing;
    };
    const std::uint32_t used = 0x1900;
    const std::vector<Case> cases = {
        {"aF", 0, used, 3},
        {"aC000006000010001", 0x0500, 0x0F00, 0},  // from B (COO 4 < 6) to D (COO 12 >= 10)
        {"aC000001000003001", 0x0000, 0x0500, 0},  // A holds COO 1..4, B (COO 4 >= 3) ends it
        {"aC000005000005001", 0x0500, 0x0A00, 0},  // a COO that begins a block
        {"aC000015000020001", 0x0F00, used, 6},    // to the end: six closing sectors
        {"aC000001000009002", 0x1400, used, 6},    // a user after every block: the last block on
        {"aD060126060126", 0x0500, 0x1400, 0},     // B (05/01) to E (after the end of 06/01)
        {"aD050126050126", 0x0000, 0x0A00, 0},     // nothing before: the first start sector
        {"aD070126311299", 0x0F00, used, 6},       // "311299": the end of the MFD
        {"aD010126040126", 0x0000, 0x0000, 0},     // before every document: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        sim::PrinterDescription d = handMade();
        d.firmwareDefect = false;  // [0x0F00, used) and six closing sectors make 4096 bytes
        sim::Printer printer(d);
        CoreHost host(printer);
        const simtest::DownloadResult r = host.download(esc(c.payload));
        ASSERT_TRUE(r.complete);
        std::vector<unsigned char> expected;
        unsigned char sector[256];
        for (std::uint32_t a = c.start; a < c.end; a += 256) {
            printer.memories().sector(a, sector);
            expected.insert(expected.end(), sector, sector + 256);
        }
        expected.insert(expected.end(), c.closing * 256u, 0xFF);
        EXPECT_EQ(r.data.size(), expected.size());
        EXPECT_TRUE(r.data == expected);
        if (c.end > c.start) {
            EXPECT_EQ(r.data[0], 3) << "a stretch begins with a start sector";
        }
        EXPECT_TRUE(printer.idle());
        EXPECT_EQ(printer.hostErrors(), 0u);
    }
}

TEST(SimPrinterDownloads, PhysicalMfdAndMfAreWhole) {
    sim::Printer printer(handMade());
    CoreHost host(printer);
    const simtest::DownloadResult physical = host.download(esc("a"));
    ASSERT_TRUE(physical.complete);
    ASSERT_EQ(physical.data.size(), 65536u);
    EXPECT_EQ(physical.data[0x1900 - 256], 1) << "the last used sector is a document's";
    EXPECT_EQ(physical.data[0x1900], 0xFF) << "past the used size the MFD is erased";
    const simtest::DownloadResult mf = host.download(esc("b"));
    ASSERT_TRUE(mf.complete);
    ASSERT_EQ(mf.data.size(), 524288u);
    EXPECT_NE(mf.data[0], 0xFF);
    EXPECT_EQ(mf.data[524287], 0xFF);
    EXPECT_LE(mf.packages.size(), 8u) << "an MF compresses to a handful of packages";
}

// The firmware defect: 12 one-sector documents in one block make 13 used sectors, so the whole
// MFD with its 3 closing sectors is exactly 4096 raw bytes.
TEST(SimPrinterDefect, LastPackageOfAMultipleOf4096IsWithheldOnlyByTreatedPrinters) {
    struct Case {
        const char* name;
        std::string model, version;
        std::optional<bool> defect;
        const char* payload;
        bool withheld;
    };
    const std::vector<Case> cases = {
        {"treated printer, whole MFD", "VT-410 LX", "010302", {}, "aF", true},
        {"treated printer, by COO to the end", "VT-410 LX", "010302", {}, "aC000013000020001", false},
        {"treated printer, switched off", "VT-410 LX", "010302", false, "aF", false},
        {"printer outside the table", "VT-410 LX", "010400", {}, "aF", false},
        {"treated model named with trailing spaces", "VT-410 LX   ", "010302", {}, "aF", true},
        {"untreated printer, switched on", "XR-100", "020000", true, "aF", true},
        {"physical MFD of 4096 bytes", "VT-410 LX", "010302", {}, "a", false},
        {"empty stretch", "VT-410 LX", "010302", {}, "aD010126040126", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PrinterDescription d = handMade();
        d.model = c.model;
        d.sbVersion = c.version;
        d.firmwareDefect = c.defect;
        d.mfdTotalSize = 4096;
        d.memories.users = {sim::UserDocuments{1, 1, 12}};
        d.memories.documentsPerDay = 100;
        d.memories.documentsPerBlock = 12;
        sim::Printer printer(d);
        ASSERT_EQ(printer.memories().used(), 13u * 256u);
        CoreHost host(printer);
        const simtest::DownloadResult r = host.download(esc(c.payload), nullptr, 200000000);
        ASSERT_EQ(printer.transfers().size(), 1u);
        const sim::TransferRecord& t = printer.transfers()[0];
        EXPECT_EQ(t.defectApplies, c.withheld);
        EXPECT_EQ(r.complete, !c.withheld);
        EXPECT_EQ(t.end,
                  c.withheld ? sim::TransferRecord::End::Withheld : sim::TransferRecord::End::Completed);
        if (c.withheld) {
            // Every package but the short last one arrives; the printer then falls silent.
            EXPECT_EQ(r.packages.size(), printer.entries(sim::LogEntry::Kind::Package).size());
            for (const simtest::Received& p : r.packages) {
                EXPECT_EQ(p.size, 4096u);
            }
            EXPECT_LT(r.data.size(), 4096u);
            // Back at commands right away.
            EXPECT_EQ(host.command(esc("\x13")), kAck);
        }
    }
}

TEST(SimPrinterDownloads, DocumentsIssuedBetweenRequestsReachTheNextDownload) {
    sim::Printer printer(handMade());
    CoreHost host(printer);
    const std::size_t before = host.download(esc("aF")).data.size();
    EXPECT_EQ(printer.issueDocuments(6), 6u);
    const std::string remaining = [&] {
        std::vector<unsigned char> r = host.command(esc("#?"));
        return std::string(r.begin() + 1, r.begin() + 11);
    }();
    EXPECT_EQ(std::stoul(remaining), 65536u - printer.memories().used());
    const simtest::DownloadResult after = host.download(esc("aC000021000026001"));
    ASSERT_TRUE(after.complete);
    EXPECT_GT(printer.memories().used(), 0x1900u);
    EXPECT_EQ(host.download(esc("aF")).data.size(), before + (printer.memories().used() - 0x1900u));
    // The new documents, COO 21 to 26, follow the block of COO 16 on 07/01 (two go into it, then
    // a new block begins after four documents).
    ASSERT_GE(after.data.size(), 256u);
    EXPECT_EQ(after.data[0], 3);
    EXPECT_EQ(after.data[1], 20) << "the block holding COO 21 begins after COO 20";
}

TEST(SimPrinterLog, FramesAndPackagesAreLoggedWithTheirVerdicts) {
    sim::Printer printer(handMade());
    CoreHost host(printer);
    host.command(esc("\x13"));
    host.download(esc("aF"));
    const std::vector<sim::LogEntry> frames = printer.entries(sim::LogEntry::Kind::Frame);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].verdict, "connection_test");
    EXPECT_EQ(frames[0].bytes, frame(esc("\x13")));
    EXPECT_EQ(frames[1].verdict, "mfd_whole");
    const std::vector<sim::LogEntry> packages = printer.entries(sim::LogEntry::Kind::Package);
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0].size, 4096);
    EXPECT_EQ(packages[1].sequence, 1);
    EXPECT_LT(packages[1].size, 4096);
    EXPECT_FALSE(packages[1].resend);
    EXPECT_GT(packages[1].time, packages[0].time);
    EXPECT_NE(sim::formatLogEntry(packages[1]).find("package 1 seq 1"), std::string::npos);
}

// A real-time server that was held up sent bytes late: each time past the limit counts against
// the transfer under way, and its summary line says how often and how long the longest was.
TEST(SimPrinterLog, HoldUpsOfTheServerAreToldInTheTransfersSummary) {
    sim::Printer printer(handMade());
    printer.noteLateOutput(50000);  // no transfer under way: nothing to count it against
    CoreHost host(printer);
    bool noted = false;
    const simtest::DownloadResult r = host.download(esc("aF"), [&](const simtest::Received&, int) {
        if (!noted) {
            printer.noteLateOutput(sim::Printer::kHeldUpLimit);  // at the limit: not held up
            printer.noteLateOutput(61240);
            printer.noteLateOutput(12500);
            noted = true;
        }
        return simtest::Reply::Ack;
    });
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(printer.transfers().size(), 1u);
    EXPECT_EQ(printer.transfers()[0].heldUp, 2);
    EXPECT_EQ(printer.transfers()[0].longestHold, 61240);
    // The summary of a transfer never held up, with the hold-ups after it.
    sim::TransferRecord quiet = printer.transfers()[0];
    quiet.heldUp = 0;
    EXPECT_EQ(sim::formatSummary(printer.transfers()[0]),
              sim::formatSummary(quiet) + ", held up 2 times, longest 61.2 ms");
    EXPECT_EQ(sim::formatSummary(quiet).find("held up"), std::string::npos);
    quiet.heldUp = 1;
    EXPECT_NE(sim::formatSummary(quiet).find(", held up 1 time, longest 61.2 ms"), std::string::npos);
}

// The log that ecfsim writes is read back by the real-time tests and benchmark: what each line
// says survives the text.
TEST(PrinterLog, LinesReadBackAsWritten) {
    sim::LogEntry package;
    package.kind = sim::LogEntry::Kind::Package;
    package.time = 1234567;
    package.transfer = 1;
    package.package = 3;
    package.sequence = 3;
    package.size = 4096;
    package.resend = true;
    package.bytes = {0x02, 0x03, 0x00, 0x10};
    package.verdict = "sent";
    sim::LogEntry summary;
    summary.transfer = 1;
    summary.verdict = "summary: 66 packages, 0 sent again, 27.000 s";
    sim::LogEntry frame;
    frame.kind = sim::LogEntry::Kind::Frame;
    frame.bytes = {0x02, 0x04, 0x00, 0x1B, 0x13, 0x2E, 0x00};
    frame.verdict = "connection_test";
    frame.hostError = true;

    sim::LogLine line;
    ASSERT_TRUE(sim::parseLogLine(sim::formatLogEntry(package), line));
    EXPECT_EQ(sim::LogEntry::Kind::Package, line.kind);
    EXPECT_EQ(4u, line.byteCount);
    EXPECT_EQ(4096, line.size);
    EXPECT_TRUE(line.resend);
    ASSERT_TRUE(sim::parseLogLine(sim::formatLogEntry(summary), line));
    EXPECT_EQ(sim::LogEntry::Kind::Event, line.kind);
    EXPECT_EQ(summary.verdict, line.verdict);
    EXPECT_FALSE(line.resend);
    ASSERT_TRUE(sim::parseLogLine(sim::formatLogEntry(frame), line));
    EXPECT_EQ(sim::LogEntry::Kind::Frame, line.kind);
    EXPECT_EQ(7u, line.byteCount);
    EXPECT_EQ(-1, line.size);
    EXPECT_FALSE(sim::parseLogLine("ecfsim: cannot open a pseudo-terminal", line));
}

}  // namespace
