// tavrin-check over files that the built tavrin wrote from the built-in simulated printer on the
// virtual clock: an intact whole MFD, one with sectors damaged in the printer's memory, an MF
// alone, a request by COO planned from the profile, the same files cut short, and files that are
// no download. Its integrity line must be the download's own, its start sectors those of the
// profile's dump, its JSON the run's report wherever they name the same fact, and nothing may be
// written beside the file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/memories.h"
#include "support/child_process.h"
#include "support/run_binary.h"

namespace {

using nlohmann::json;

const std::size_t kMf = 524288;

struct Outcome {
    int code = -1;
    std::string out, err;
};

Outcome Start(const test::TempDir& dir, const std::vector<std::string>& argv,
              const std::vector<std::string>& env = {}) {
    test::ChildProcess child(argv, dir.path(), env);
    Outcome run;
    EXPECT_TRUE(child.finish(120000));
    run.code = child.code;
    run.out = child.out;
    run.err = child.err;
    return run;
}

// A download by the built tavrin from the printer described in dir/printer.json.
Outcome Tavrin(const test::TempDir& dir, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{TAVRIN_BINARY, "COM1"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment{"TAVRIN_COM1=sim:" + dir.file("printer.json")};
    environment.insert(environment.end(), env.begin(), env.end());
    return Start(dir, argv, environment);
}

Outcome Check(const test::TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{TAVRIN_CHECK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return Start(dir, argv);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The integrity line among a run's lines ("MFD: N of M sectors ..."); "" when there is none.
std::string IntegrityLine(const std::string& text) {
    for (const std::string& line : Lines(text))
        if (line.rfind("MFD: ", 0) == 0 && line.rfind("MFD: the start sector", 0) != 0)
            return line;
    return "";
}

std::string WithoutAddresses(std::string line) {
    for (std::size_t at; (at = line.find(" (MFD address ")) != std::string::npos;)
        line.erase(at, line.find(')', at) + 1 - at);
    return line;
}

// The entry lines of a profile dump, or of tavrin-check's start-sector list.
std::vector<std::string> Rows(const std::string& text, const std::string& columns) {
    std::vector<std::string> rows;
    bool in = false;
    for (const std::string& line : Lines(text)) {
        if (line.rfind("----", 0) == 0 || line.find(": ") != std::string::npos)
            in = false;
        if (in)
            rows.push_back(line);
        if (line == columns)
            in = true;
    }
    return rows;
}

std::string Listing(const test::TempDir& dir) {
    return test::RunBinary("/bin/ls", {"-lA", "--time-style=+%s.%N"}, dir.path()).out;
}

// The damaged sectors: the MFD's first sector (a start sector), two in its middle, and the
// start sector of user 1's block that a request by COO from 100 meets first.
std::string Faulty() {
    sim::PrinterDescription printer;
    std::string error;
    EXPECT_TRUE(sim::parseDescription("{}", printer, error)) << error;
    const sim::Memories memories(printer);
    std::vector<std::uint32_t> faults{0, memories.used() / 2 / 256 * 256 + 256,
                                      memories.used() / 2 / 256 * 256 + 512};
    for (const sim::Block& b : memories.blocks())
        if (b.user == 1 && b.coo >= 120) {
            faults.push_back(b.address);
            break;
        }
    std::string list;
    for (std::uint32_t a : faults)
        list += (list.empty() ? "" : ", ") + std::to_string(a);
    return "{\"memories\": {\"faults\": [" + list + "]}}";
}

struct Case {
    const char* name;
    bool damaged;                      // the printer's memory has the faulty sectors
    std::vector<std::string> prepare;  // a run before it, that makes the profile ({}: none)
    std::vector<std::string> args;     // the download: output file, type, parameters
    int status;                        // tavrin-check's
    const char* kind;
    bool whole;  // a whole MFD: the MFD addresses are known to tavrin-check
};

TEST(Check, TellsWhatTheDownloadItselfToldAndTheProfilesStartSectors) {
    const std::vector<std::string> whole{"out.mfd", "0"};
    const Case cases[] = {
        {"an intact whole MFD", false, {}, whole, 0, "mf_and_mfd", true},
        {"a whole MFD with damaged sectors", true, {}, whole, 1, "mf_and_mfd", true},
        {"an MF alone", false, {}, {"out.mf", "3"}, 0, "mf", false},
        {"a request by COO planned from the profile",
         true,
         whole,
         {"coo.mfd", "2", "100", "150", "1"},
         1,
         "mf_and_mfd",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        dir.write("printer.json", c.damaged ? Faulty() : "{}");
        if (!c.prepare.empty()) {
            ASSERT_EQ(Tavrin(dir, c.prepare).code, 0);
        }
        const Outcome download = Tavrin(dir, c.args, {"TAVRIN_REPORT=" + dir.file("report.json")});
        ASSERT_EQ(download.code, 0) << download.err;
        const std::string& output = c.args[0];
        const json report = json::parse(dir.read("report.json"));

        const std::string before = Listing(dir);
        const Outcome text = Check(dir, {output});
        const Outcome js = Check(dir, {"--json", output});
        EXPECT_EQ(Listing(dir), before) << "nothing is written beside the file";
        EXPECT_EQ(text.code, c.status) << text.out;
        EXPECT_EQ(js.code, c.status);
        EXPECT_EQ(text.err + js.err, "");

        // The first line: the kind, the size and digest as the summary gives them.
        const std::vector<std::string> lines = Lines(text.out);
        ASSERT_GE(lines.size(), 2u) << text.out;
        const std::string digest = std::to_string(report["file_bytes"].get<long>()) + " bytes, SHA-256 " +
                                   report["sha256"].get<std::string>();
        const std::string kind = c.args[1] == "3" ? "the MF alone, "
                                 : c.whole        ? "the MF and an MFD part, a whole MFD, "
                                                  : "the MF and an MFD part, ";
        EXPECT_EQ(lines[0], output + ": " + kind + digest);
        EXPECT_EQ(lines.back().rfind(output + (c.status == 0 ? ": intact" : ": damaged: "), 0), 0u)
            << lines.back();

        // The integrity line: the download's own, but for the MFD addresses that only the profile
        // knows for a partial download.
        const std::string line = IntegrityLine(text.out);
        if (c.damaged) {
            EXPECT_EQ(line,
                      c.whole ? IntegrityLine(download.err) : WithoutAddresses(IntegrityLine(download.err)));
        } else if (c.args[1] == "0") {
            EXPECT_EQ(line.rfind("MFD: ", 0), 0u) << text.out;
            EXPECT_NE(line.find("sectors, all CRCs good; 3 erased sectors"), std::string::npos) << line;
        } else {
            EXPECT_EQ(line, "") << "an MF has no sectors";
        }

        // One JSON object, the report's wherever both name a fact.
        const json checked = json::parse(js.out);
        EXPECT_EQ(checked["check_status"], c.status);
        EXPECT_EQ(checked["kind"], c.kind);
        int shared = 0;
        for (const auto& field : report.items()) {
            if (!checked.contains(field.key()))
                continue;
            ++shared;
            if (field.key() == "mfd_bad_addresses" && !c.whole && c.args[1] != "3") {
                for (const json& a : checked[field.key()])
                    EXPECT_TRUE(a.is_null()) << "a partial download's addresses are not in the file";
                EXPECT_EQ(checked[field.key()].size(), field.value().size());
            } else {
                EXPECT_EQ(checked[field.key()], field.value()) << field.key();
            }
        }
        EXPECT_EQ(shared, 8) << "whole_mfd, file_bytes, sha256 and the five mfd_ fields";

        // The start sectors: in a whole MFD, the profile's own, line for line, as its dump lists
        // them; the damaged ones marked, and left out of the ranges.
        if (c.args[1] == "0") {
            ASSERT_EQ(Start(dir, {TAVRIN_BINARY, "xpbin", "dump.txt"}).code, 0);
            std::vector<std::string> rows = Rows(text.out, "Address   Data                 COO     User");
            const std::vector<std::string> dumped =
                Rows(dir.read("dump.txt"), "Address   Data                 COO     User");
            ASSERT_GT(dumped.size(), 10u);
            std::size_t marked = 0;
            for (std::string& row : rows)
                if (row.size() > 42 && row.substr(42) == "  fails its CRC") {
                    row.resize(42);
                    ++marked;
                }
            EXPECT_EQ(rows, dumped);
            std::size_t failing = 0;
            for (const json& s : checked["start_sectors"])
                failing += s["crc_ok"] ? 0 : 1;
            EXPECT_EQ(marked, failing);
            EXPECT_GE(marked, c.damaged ? 2u : 0u) << "the MFD's first sector and user 1's block of COO 120";
            EXPECT_EQ(checked["start_sectors"].size(), dumped.size());
            EXPECT_EQ(checked["users"][0]["start_sectors"], dumped.size() - marked);
            const std::string& first = dumped[c.damaged ? 1 : 0];
            EXPECT_EQ(checked["users"][0]["date_first"], first.substr(10, 19));
            EXPECT_EQ(checked["users"][0]["coo_last"], std::stoul(dumped.back().substr(31, 6)));
        } else if (c.args[1] == "2") {
            // Where a request lies in the MFD the file does not tell: the file offsets instead.
            const std::vector<std::string> rows =
                Rows(text.out, "Offset    Data                 COO     User");
            ASSERT_FALSE(rows.empty()) << text.out;
            EXPECT_EQ(rows[0].substr(0, 8), "00080000");
            EXPECT_TRUE(checked["start_sectors"][0]["address"].is_null());
            EXPECT_LE(checked["users"][0]["coo_first"].get<long>(), 100);
            EXPECT_GE(checked["users"][0]["coo_last"].get<long>(), 120);
        } else {
            EXPECT_TRUE(checked["start_sectors"].is_null());
        }
    }
}

TEST(Check, CutShortOrNoDownloadAndTheWorstStatusOfSeveralFiles) {
    test::TempDir dir;
    dir.write("printer.json", "{}");
    ASSERT_EQ(Tavrin(dir, {"out.mfd", "0"}).code, 0);
    const std::string file = dir.read("out.mfd");
    dir.write("cut.mfd", file.substr(0, file.size() - 300));
    dir.write("cutmf.mfd", file.substr(0, kMf - 1));
    dir.write("text.txt", "not a download\n");
    dir.write("zeros.mfd", std::string(kMf + 4096, '\0'));
    std::string noise(kMf + 65536, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 2654435761u) >> 13);
    noise[kMf] = '\x03';  // a start sector's type byte, and nothing else of an MFD
    dir.write("noise.mfd", noise);
    struct Bad {
        const char* name;
        int status;
        const char* last;  // the last line, less the file's name
    };
    const Bad bad[] = {
        {"cut.mfd", 1, ": damaged: the file ends 212 bytes into a sector"},
        {"cutmf.mfd", 2,
         ": not a TAVRIN download: 524287 bytes, shorter than the MF that every download begins with (524288 "
         "bytes)"},
        {"text.txt", 2,
         ": not a TAVRIN download: 15 bytes, shorter than the MF that every download begins with (524288 "
         "bytes)"},
        {"zeros.mfd", 2, ": not a TAVRIN download: its MFD part does not begin with a start sector"},
        {"noise.mfd", 2,
         ": not a TAVRIN download: 256 of the 256 sectors after its MF fail their CRC: they are no MFD"},
        {"none.mfd", 2, ": not a TAVRIN download: cannot be read: no such file"},
        {".", 2, ": not a TAVRIN download: cannot be read: a directory"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        const Outcome run = Check(dir, {b.name});
        EXPECT_EQ(run.code, b.status);
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(Lines(run.out).back(), b.name + std::string(b.last));
        const json checked = json::parse(Check(dir, {"--json", b.name}).out);
        EXPECT_EQ(checked["check_status"], b.status);
        EXPECT_EQ(checked["kind"].is_null(), b.status == 2);
    }
    const Outcome cut = Check(dir, {"cut.mfd"});
    EXPECT_NE(IntegrityLine(cut.out).find("; 212 bytes after the last whole sector"), std::string::npos)
        << cut.out;

    // Several files: one report each, the worst status.
    const Outcome some = Check(dir, {"--json", "out.mfd", "cut.mfd"});
    EXPECT_EQ(some.code, 1);
    EXPECT_EQ(Lines(some.out).size(), 2u);
    EXPECT_EQ(Check(dir, {"cut.mfd", "out.mfd", "none.mfd"}).code, 2);
    EXPECT_EQ(Check(dir, {"out.mfd"}).code, 0);
    const Outcome usage = Check(dir, {});
    EXPECT_EQ(usage.code, 2);
    EXPECT_NE(usage.err.find("usage: tavrin-check [--json] FILE..."), std::string::npos);
}

}  // namespace
