// The integrity of the downloaded memory, told by the built tavrin on the virtual clock of the
// built-in simulated printer: the MFD sectors' CRCs checked after a download, the damaged start
// sectors the profile takes, the summary's SHA-256 and the TAVRIN_REPORT file.
//
// Every damaged case is run twice, once against the printer with sectors damaged in its memory
// (memories.faults) and once against the same printer intact. The damaged run must end as the
// intact one does, with the same status and stdout and the same files, but for the spoilt CRC
// bytes in the output file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/calendar.h"
#include "sim/memories.h"
#include "support/file_digest.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// The tests treat the first 524288 bytes of an output file as the MF and look for MFD sectors from
// here on. In a whole MFD the sector at address 512 therefore lies at offset 524288 + 512 =
// 0x80200.
const std::size_t kMf = 524288;
const std::size_t kSector = 256;

// Pads to eight upper-case digits, so 512 gives "0x00000200". The buffer has room for thirteen
// digits after the prefix; a longer number would be cut by snprintf, not overflow.
std::string Hex(unsigned long long n) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%08llX", n);
    return sz;
}

// "2,924".
std::string Grouped(std::size_t n) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // in "2924" that is i = 1, with three left. The test on i keeps a number such as 524288 from
    // starting with a comma.
    std::string digits = std::to_string(n), text;
    for (std::size_t i = 0; i < digits.size(); ++i)
        text += (i && (digits.size() - i) % 3 == 0 ? "," : "") + std::string(1, digits[i]);
    return text;
}

// What a finished run leaves to compare: exit code, both output streams and the text of
// TAVRIN.RET, which the tests expect to hold the same status as the exit code.
struct TavrinRun {
    int code = -1;
    std::string out, err, ret;
};

TavrinRun Tavrin(const test::TempDir& dir, const std::vector<std::string>& args,
                 const std::string& description, const std::vector<std::string>& env = {}) {
    dir.write("printer.json", description);
    std::vector<std::string> full{"COM1"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<std::string> environment{"TAVRIN_COM1=sim:" + dir.file("printer.json")};
    environment.insert(environment.end(), env.begin(), env.end());
    const test::ProgramRun child = test::RunProgram(TAVRIN_BINARY, full, dir.path(), environment);
    TavrinRun run;
    EXPECT_TRUE(child.finished);
    run.code = child.code;
    run.out = child.out;
    // stderr's lines, whatever the host's line end in a file or pipe (CR LF on Windows).
    for (std::size_t i = 0; i < child.err.size(); ++i)
        if (!(child.err[i] == '\r' && i + 1 < child.err.size() && child.err[i + 1] == '\n'))
            run.err += child.err[i];
    run.ret = dir.read("TAVRIN.RET");
    return run;
}

// The profile's entries and serial numbers: tavrin.bin less its dates and header CRC.
std::string ProfileEntries(const test::TempDir& dir) {
    // Leaves out bytes 43 to 50 and the two bytes before the last two, which may differ between
    // runs made at different moments. A profile of 100 bytes gives 43 + 45 + 2 = 90. The size test
    // comes first because size() - 55 would wrap round on a shorter file, which is returned whole.
    const std::string p = dir.read("tavrin.bin");
    if (p.size() < 55)
        return p;
    return p.substr(0, 43) + p.substr(51, p.size() - 55) + p.substr(p.size() - 2);
}

// A bare JSON member without braces, since Description() puts it inside the object it builds.
const char kUntreated[] = R"("model": "TEST MODEL")";

// Builds the printer's JSON from optional members and the addresses to damage. With kUntreated and
// {512} it gives {"model": "TEST MODEL", "memories": {"faults": [512]}}; with an empty szPrinter
// the separating comma is dropped too, as JSON allows no leading one.
std::string Description(const char* szPrinter, const std::vector<std::uint32_t>& faults) {
    std::string d = "{";
    d += szPrinter;
    d += std::string(*szPrinter ? ", " : "") + "\"memories\": {\"faults\": [";
    for (std::size_t i = 0; i < faults.size(); ++i)
        d += (i ? ", " : "") + std::to_string(faults[i]);
    return d + "]}}";
}

// Parses the same text the child process gets, without faults, so that the test can work out in
// its own process the memory the simulated printer will serve.
sim::PrinterDescription Printer(const char* szPrinter) {
    sim::PrinterDescription d;
    std::string error;
    EXPECT_TRUE(sim::parseDescription(Description(szPrinter, {}), d, error)) << error;
    return d;
}

// True when a block begins exactly at this address; a later sector of the same document gives
// false.
bool IsStart(const sim::Memories& m, std::uint32_t address) {
    for (const sim::Block& b : m.blocks())
        if (b.address == address)
            return true;
    return false;
}

// One row of the damage test. The addresses to damage are computed from the memory itself, not
// written down, so a row follows the simulated layout. An empty startLine means that no line about
// a start sector is expected.
struct Case {
    const char* name;
    const char* printer;               // "" (the default, treated printer) or kUntreated
    std::vector<std::string> prepare;  // a run against the intact printer first ({}: none)
    std::vector<std::string> args;     // the run: output file, type and parameters
    std::function<std::vector<std::uint32_t>(const sim::Memories&)> faults;
    bool placed;            // the MFD addresses are known (whole MFD, or from the profile)
    const char* startLine;  // what the profile did with a damaged start sector
};

TEST(Integrity, DamagedSectorsAreToldAndNothingElseChanges) {
    const std::vector<std::string> whole{"out.mfd", "0"};
    const Case cases[] = {
        {"intact",
         "",
         {},
         whole,
         [](const sim::Memories&) { return std::vector<std::uint32_t>{}; },
         true,
         ""},
        {"seven in the middle",
         "",
         {},
         whole,
         [](const sim::Memories& m) {
             std::vector<std::uint32_t> a;
             for (std::uint32_t at = m.used() / 2 / kSector * kSector; a.size() < 7; at += kSector)
                 if (!IsStart(m, at))
                     a.push_back(at);
             return a;
         },
         true,
         ""},
        {"first and last",
         "",
         {},
         whole,
         [](const sim::Memories& m) {
             return std::vector<std::uint32_t>{0, m.used() - 256};
         },
         true,
         "the profile took it as read"},
        {"a start sector in a request planned from the profile",
         "",
         whole,
         {"coo.mfd", "2", "100", "150", "1"},
         [](const sim::Memories& m) {
             for (const sim::Block& b : m.blocks())
                 if (b.user == 1 && b.coo >= 120)
                     return std::vector<std::uint32_t>{b.address};
             return std::vector<std::uint32_t>{};
         },
         true,
         "the profile matched it to a known start sector by its date and time"},
        {"a document sector of an untreated printer's request by date",
         kUntreated,
         {},
         {"date.mfd", "1", "241225", "251225"},
         [](const sim::Memories& m) {
             const std::int64_t day = sim::daysSinceEpoch(2025, 12, 24) * 86400;
             for (const sim::Block& b : m.blocks())
                 if (std::int64_t(b.time) >= day)
                     return std::vector<std::uint32_t>{b.address + 256};
             return std::vector<std::uint32_t>{};
         },
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::PrinterDescription printer = Printer(c.printer);
        const sim::Memories memories(printer);
        const std::vector<std::uint32_t> faults = c.faults(memories);
        ASSERT_TRUE(std::string(c.name) == "intact" || !faults.empty());
        const std::string& output = c.args[0];

        test::TempDir intact, damaged;
        for (const test::TempDir* dir : {&intact, &damaged}) {
            if (!c.prepare.empty()) {
                ASSERT_EQ(Tavrin(*dir, c.prepare, Description(c.printer, {})).code, 0);
            }
        }
        const TavrinRun clean = Tavrin(intact, c.args, Description(c.printer, {}));
        const TavrinRun run = Tavrin(damaged, c.args, Description(c.printer, faults),
                                     {"TAVRIN_REPORT=" + damaged.file("report.json")});
        ASSERT_EQ(clean.code, 0);
        EXPECT_EQ(clean.err, "");

        // The status, stdout and files are those of the intact run; the output file differs
        // only in the spoilt CRC bytes, found where the intact run holds each damaged sector.
        EXPECT_EQ(run.code, clean.code);
        EXPECT_EQ(run.ret, clean.ret);
        EXPECT_EQ(run.out, clean.out);
        EXPECT_EQ(ProfileEntries(damaged), ProfileEntries(intact));
        std::string expected = intact.read(output);
        std::vector<std::pair<std::size_t, std::uint32_t>> bad;  // file offset, MFD address
        for (std::uint32_t address : faults) {
            std::string sector(kSector, '\0');
            memories.sector(address, reinterpret_cast<unsigned char*>(&sector[0]));
            std::size_t at = kMf;
            while (at + kSector <= expected.size() && expected.compare(at, kSector, sector) != 0)
                at += kSector;
            ASSERT_LT(at, expected.size()) << "MFD address " << address << " is not in the file";
            expected[at + 254] = char(~expected[at + 254]);
            bad.push_back({at, address});
        }
        std::sort(bad.begin(), bad.end());
        const std::string file = damaged.read(output);
        EXPECT_TRUE(file == expected) << "the output file is not the printer's memory as it is";

        // The sectors the file holds: written ones, then the erased closing ones.
        std::size_t sectors = 0, erased = 0;
        for (std::size_t at = kMf; at + kSector <= file.size(); at += kSector) {
            const bool ff = file.find_first_not_of('\xFF', at) >= at + kSector;
            erased = ff ? erased + 1 : 0;
            sectors += ff ? 0 : 1 + erased;
        }

        std::string line;
        auto place = [&](std::size_t i) {
            return Hex(bad[i].first) + (c.placed ? " (MFD address " + Hex(bad[i].second) + ")" : "");
        };
        if (bad.size() == 1) {
            line = "MFD: 1 of " + Grouped(sectors) + " sectors fails its CRC, at file offset " + place(0);
        } else if (!bad.empty()) {
            line = "MFD: " + std::to_string(bad.size()) + " of " + Grouped(sectors) +
                   " sectors fail their CRC, the first at file offsets ";
            for (std::size_t i = 0; i < bad.size() && i < 5; ++i)
                line += (i ? ", " : "") + place(i);
            if (bad.size() > 5)
                line += ", ...";
        }
        if (!line.empty() && erased)
            line += "; " + std::to_string(erased) + " erased sectors at the end carry no CRC";
        std::string err;
        for (const auto& b : bad) {
            if (!*c.startLine || !IsStart(memories, b.second))
                continue;
            const sim::Block& block =
                *std::find_if(memories.blocks().begin(), memories.blocks().end(),
                              [&](const sim::Block& k) { return k.address == b.second; });
            const sim::CalendarDate t = sim::calendarOf(block.time);
            char sz[160];
            std::snprintf(
                sz, sizeof sz, ", COO %06u of user %d at %02d/%02d/%04d %02d:%02d:%02d, fails its CRC; ",
                unsigned(block.coo), block.user, t.day, t.month, t.year, t.hour, t.minute, t.second);
            err += "MFD: the start sector at file offset " + Hex(b.first) + " (MFD address " + Hex(b.second) +
                   ")" + sz + c.startLine + "\n";
        }
        if (!line.empty())
            err += line + "\n";
        EXPECT_EQ(run.err, err);

        const json report = json::parse(damaged.read("report.json"), nullptr, false);
        ASSERT_TRUE(report.is_object()) << damaged.read("report.json");
        EXPECT_EQ(report["status"], 0);
        EXPECT_EQ(report["type"], std::stoi(c.args[1]));
        EXPECT_EQ(report["bytes"], file.size());
        EXPECT_EQ(report["file_bytes"], file.size());
        EXPECT_GT(report["packages"].get<long>(), 1);
        EXPECT_EQ(report["packages_sent_again"], 0);
        EXPECT_GT(report["duration_ms"].get<long>(), 0);
        EXPECT_EQ(report["serial_number"], printer.serialNumber);
        EXPECT_EQ(report["mfd_serial_number"], printer.mfdSerialNumber);
        EXPECT_EQ(report["sha256"], test::Sha256OfFile(damaged.file(output)));
        if (!bad.empty()) {
            EXPECT_NE(report["sha256"], test::Sha256OfFile(intact.file(output)))
                << "the digest of other bytes";
        }
        EXPECT_EQ(report["mfd_sectors"], sectors);
        EXPECT_EQ(report["mfd_erased_sectors"], erased);
        EXPECT_EQ(report["mfd_bad_sectors"], bad.size());
        json offsets = json::array(), addresses = json::array();
        for (const auto& b : bad) {
            offsets.push_back(b.first);
            addresses.push_back(c.placed ? json(b.second) : json(nullptr));
        }
        EXPECT_EQ(report["mfd_bad_offsets"], offsets);
        EXPECT_EQ(report["mfd_bad_addresses"], addresses);
    }
}

TEST(Integrity, TheReportIsWrittenForEveryRunThatAsksAndOnlyThen) {
    const std::string mf = "{}";
    {
        SCOPED_TRACE("unset: nothing but the run's own files");
        test::TempDir dir;
        const TavrinRun run = Tavrin(dir, {"out.mf", "3"}, mf);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(dir.exists("out.mf") && dir.exists("TAVRIN.RET") && !dir.exists("tavrin.bin"));
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"TAVRIN.RET", "out.mf", "printer.json"}));
    }
    {
        SCOPED_TRACE("an MF: no MFD part, the file's digest");
        test::TempDir dir;
        const TavrinRun run = Tavrin(dir, {"out.mf", "3"}, mf, {"TAVRIN_REPORT=r.json"});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
        const json report = json::parse(dir.read("r.json"), nullptr, false);
        EXPECT_EQ(report["type"], 3);
        EXPECT_EQ(report["file_bytes"], kMf);
        EXPECT_EQ(report["sha256"], test::Sha256OfFile(dir.file("out.mf")));
        EXPECT_EQ(report["partial"], false);
        EXPECT_TRUE(report["mfd_sectors"].is_null() && report["mfd_bad_offsets"].is_null());
        EXPECT_TRUE(report["serial_number"].is_null()) << "an MF download reads no serial number";
    }
    {
        SCOPED_TRACE("a failed run: its partial file, marked so; no word of how the request was served");
        test::TempDir dir;
        // A request by COO without a profile is served as the whole MFD, which breaks off.
        const TavrinRun run =
            Tavrin(dir, {"out.mfd", "2", "10", "20", "1"},
                   R"({"faults": [{"kind": "sequence_jump", "transfer": 2, "package": 3}]})",
                   {"TAVRIN_REPORT=r.json"});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err.find("was served"), std::string::npos) << run.err;
        const json report = json::parse(dir.read("r.json"), nullptr, false);
        ASSERT_GT(dir.read("out.mfd").size(), kMf);
        EXPECT_EQ(report["file_bytes"], dir.read("out.mfd").size());
        EXPECT_EQ(report["sha256"], test::Sha256OfFile(dir.file("out.mfd")));
        EXPECT_EQ(report["partial"], true);
    }
    {
        SCOPED_TRACE("no download: the status alone, so no earlier report is taken for this run's");
        test::TempDir dir;
        dir.write("r.json", "old");
        const TavrinRun run = Tavrin(dir, {"out.mf", "9"}, mf, {"TAVRIN_REPORT=r.json"});
        EXPECT_EQ(run.code, 6);
        const json report = json::parse(dir.read("r.json"), nullptr, false);
        EXPECT_EQ(report["status"], 6);
        EXPECT_TRUE(report["sha256"].is_null() && report["file_bytes"].is_null()) << report;
    }
    {
        SCOPED_TRACE("cannot be written: one line, the status unchanged");
        test::TempDir dir;
        const TavrinRun run = Tavrin(dir, {"out.mf", "3"}, mf, {"TAVRIN_REPORT=" + dir.file("no/r.json")});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.ret, "0");
        EXPECT_EQ(run.err, "tavrin: TAVRIN_REPORT: the report could not be written to " +
                               dir.file("no/r.json") + "\n");
    }
    // The output under every name for it: the report is refused with its line and the output
    // stays whole. `link` is what the directory holds before the run ("" nothing, "symlink" a
    // symbolic link named link.mf to out.mf, "hard" an out.mf from before with link.mf a second
    // name for it); an absolute name is the directory's path and the name.
    const struct {
        const char* szName;
        const char* szLink;
        bool bAbsolute;
    } kRefused[] = {
        {"out.mf", "", false},         {"./out.mf", "", false},    {"out.mf", "", true},
        {"link.mf", "symlink", false}, {"link.mf", "hard", false}, {"./TAVRIN.RET", "", false},
        {"tavrin.bin", "", false},
    };
    for (const auto& c : kRefused) {
        test::TempDir dir;
        const std::string name = c.bAbsolute ? dir.file(c.szName) : std::string(c.szName);
        SCOPED_TRACE("names the output file or a work file: refused, " + name + " " + c.szLink);
        std::error_code error;
        if (std::string(c.szLink) == "symlink") {
            // Windows gives symbolic links only to a privileged user (and Wine to none): there the
            // row has nothing to plant.
            std::filesystem::create_symlink("out.mf", dir.file("link.mf"), error);
            if (error) {
                std::printf("  no symbolic link on this host (%s): the row is left out\n",
                            error.message().c_str());
                continue;
            }
        }
        if (std::string(c.szLink) == "hard") {
            dir.write("out.mf", "old");
            std::filesystem::create_hard_link(dir.file("out.mf"), dir.file("link.mf"), error);
            ASSERT_FALSE(error) << error.message();
        }
        const TavrinRun run = Tavrin(dir, {"out.mf", "3"}, mf, {"TAVRIN_REPORT=" + name});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.ret, "0");
        EXPECT_EQ(dir.read("out.mf").size(), kMf);
        EXPECT_FALSE(dir.exists("tavrin.bin"));
        EXPECT_EQ(run.err, "tavrin: TAVRIN_REPORT=" + name +
                               " names the output file or a work file; no report written\n");
    }
}

// TAVRIN_TRACE naming the output file, under any name for it, or a work file: refused with one
// line, and the run goes on untraced to the same files as a run without a trace.
TEST(Integrity, TheTraceIsNeverTheOutputOrAWorkFile) {
    const std::vector<std::string> args = {"out.mfd", "1", "241225", "241225"};
    test::TempDir reference;
    const TavrinRun clean = Tavrin(reference, args, "{}");
    ASSERT_EQ(clean.code, 0) << clean.err;
    const char* const names[] = {"out.mfd",        "./out.mfd",  "@/out.mfd",    "link.mfd",
                                 "sub/../out.mfd", "TAVRIN.RET", "./tavrin.bin", "TAVRIN.BIN"};
    for (const char* szName : names) {
        SCOPED_TRACE(szName);
        test::TempDir dir;
        ASSERT_TRUE(std::filesystem::create_directory(dir.file("sub")));
        if (std::string(szName) == "link.mfd") {
            // Windows gives symbolic links only to a privileged user (and Wine to none).
            std::error_code error;
            std::filesystem::create_symlink("out.mfd", dir.file("link.mfd"), error);
            if (error) {
                std::printf("  no symbolic link on this host (%s): the row is left out\n",
                            error.message().c_str());
                continue;
            }
        }
        std::string name = szName;
        if (name[0] == '@')
            name = dir.path() + name.substr(1);
        const TavrinRun run = Tavrin(dir, args, "{}", {"TAVRIN_TRACE=" + name});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.ret, "0");
        // The refusal comes first (the request's own line may follow).
        EXPECT_EQ(run.err.rfind("tavrin: TAVRIN_TRACE=" + name +
                                    " names the output file or a work file; the run goes on untraced\n",
                                0),
                  0u)
            << run.err;
        EXPECT_TRUE(dir.read("out.mfd") == reference.read("out.mfd"));
        EXPECT_EQ(ProfileEntries(dir), ProfileEntries(reference));
    }
}

TEST(Integrity, TheReportsNullsAreTheFactsTheRunDoesNotHave) {
    const char* const kSilent = R"({"faults": [{"kind": "unanswered", "times": 5}]})";
    struct Row {
        std::vector<std::string> args;
        const char* printer;
        int status;
        json type, whole;
        bool downloaded;  // bytes, packages and duration_ms are the download's; null without one
    };
    const Row rows[] = {
        {{"out.mf", "9"}, "{}", 6, nullptr, nullptr, false},
        {{"out.mfd", "1", "010126"}, "{}", 7, 1, nullptr, false},
        {{"out.mfd", "2", "80", "60", "1"}, "{}", 11, 2, nullptr, false},
        {{"no/such/dir/out.mf", "3"}, "{}", 2, 3, false, false},
        {{"out.mfd", "1", "010126", "020126"}, kSilent, 3, 1, nullptr, true},
        {{"out.mfd", "0"}, kSilent, 3, 0, true, true},
        {{"out.mf", "3"}, "{}", 0, 3, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args) + " " + row.printer);
        test::TempDir dir;
        const TavrinRun run = Tavrin(dir, row.args, row.printer, {"TAVRIN_REPORT=r.json"});
        ASSERT_EQ(run.code, row.status) << run.out << run.err;
        const json report = json::parse(dir.read("r.json"), nullptr, false);
        EXPECT_EQ(report["status"], row.status);
        EXPECT_EQ(report["type"], row.type) << report;
        EXPECT_EQ(report["whole_mfd"], row.whole) << report;
        for (const char* field : {"bytes", "packages", "duration_ms"})
            EXPECT_EQ(report[field].is_number(), row.downloaded) << field << ": " << report;
    }
}

}  // namespace
