// The documents against the program, read from the documents themselves: README.md, tavrin(1)
// and ecfsim(1). Their shell examples that run against the built-in simulated printer run here
// exactly as printed (the real-time ones in system_docs_e2e_test.cpp), the others are sorted out
// by one rule with a reason; the status table, the quoted stderr lines and the ENVIRONMENT
// section are held to what the program does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "front/runreport.h"
#include "platform/host/common/environment.h"
#include "sim/description.h"
#include "support/child_process.h"
#include "support/doc_text.h"
#include "support/pty_terminal.h"
#include "support/run_binary.h"

namespace {

using test::Example;
using test::ExampleKind;

const char* KindName(ExampleKind kind) {
    switch (kind) {
        case ExampleKind::Simulated:
            return "runs against sim";
        case ExampleKind::RealTime:
            return "runs against a paced ecfsim (e2e)";
        default:
            return test::ExampleReason(kind);
    }
}

TEST(DocExamples, EveryShellExampleRunsOrIsExemptedWithAReason) {
    std::map<std::string, int> runnable;  // per document
    for (const Example& e : test::AllExamples()) {
        const ExampleKind kind = test::KindOf(e);
        std::printf("[%s] %s:\n%s", KindName(kind), e.where.c_str(), e.text.c_str());
        EXPECT_NE(kind, ExampleKind::Unknown) << e.where << ":\n" << e.text << test::ExampleReason(kind);
        if (kind == ExampleKind::Simulated || kind == ExampleKind::RealTime)
            ++runnable[e.where.substr(0, e.where.find(','))];
    }
    // The extraction itself is held to what the documents hold today, so that it cannot quietly
    // find nothing.
    EXPECT_GE(runnable["README.md"], 3);
    EXPECT_GE(runnable["doc/tavrin.1"], 2);
    EXPECT_GE(runnable["doc/ecfsim.1"], 1);
}

// After a line `CMD  # the same as: OTHER`, both print the same first word.
void CheckSameAs(const std::string& example, const std::string& dir) {
    const std::regex sameAs("^(.*\\S)\\s+# the same as: (.*)$");
    for (const std::string& line : test::Lines(example)) {
        std::smatch m;
        if (!std::regex_match(line, m, sameAs))
            continue;
        auto first = [&dir](const std::string& command) {
            const test::ScriptRun run = test::RunExample(command + "\n", dir, 10000);
            return run.out.substr(0, run.out.find_first_of(" \n"));
        };
        const std::string a = first(m[1]), b = first(m[2]);
        EXPECT_FALSE(a.empty()) << line;
        EXPECT_EQ(a, b) << line;
    }
}

TEST(DocExamples, TheSimulatedExamplesRunAsPrinted) {
    for (const Example& e : test::AllExamples()) {
        if (test::KindOf(e) != ExampleKind::Simulated)
            continue;
        SCOPED_TRACE(e.where + ":\n" + e.text);
        test::TempDir dir;
        const test::ScriptRun run = test::RunExample(e.text, dir.path(), 120000);
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(run.err.find("not found"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
        EXPECT_EQ(dir.read("TAVRIN.RET"), "0");
        CheckSameAs(e.text, dir.path());
    }
}

// The status table of README.md (| status | meaning |) and the EXIT STATUS of tavrin(1): status
// to its text.
std::map<int, std::string> ReadmeStatuses() {
    std::map<int, std::string> rows;
    bool inTable = false;
    const std::regex row("^\\| (\\d+) \\| (.*) \\|$");
    for (const std::string& line : test::Lines(test::ReadDoc("README.md"))) {
        if (line == "| status | meaning |")
            inTable = true;
        else if (inTable && line.rfind("|", 0) != 0)
            inTable = false;
        std::smatch m;
        if (inTable && std::regex_match(line, m, row))
            rows[std::stoi(m[1])] = m[2];
    }
    return rows;
}

std::map<int, std::string> ManStatuses() {
    std::map<int, std::string> rows;
    int status = -1;
    bool tag = false;
    for (const std::string& line : test::ManSection("doc/tavrin.1", "EXIT STATUS")) {
        if (line == ".TP") {
            tag = true;
            continue;
        }
        if (tag && line.rfind(".B ", 0) == 0) {
            status = std::stoi(line.substr(3));
            tag = false;
            continue;
        }
        tag = false;
        if (status >= 0)
            rows[status] += test::RoffLineText(line) + " ";
    }
    return rows;
}

struct StatusCase {
    int status;
    const char* claim;  // what both documents say in that status's row, and in no other row
    std::vector<std::string> args;
    std::string wiring;       // TAVRIN_COM1
    std::string description;  // the simulated printer, when wiring is "sim:"
};

// Every way a port can fail to open.
const char kPortNotOpened[] = "port (that )?(cannot be opened|not opened|did not open)";

TEST(DocStatuses, TheStatusTableIsWhatTheProgramDoes) {
    const std::map<int, std::string> readme = ReadmeStatuses(), man = ManStatuses();
    ASSERT_EQ(readme.size(), 13u);
    std::set<int> a, b;
    for (const auto& r : readme)
        a.insert(r.first);
    for (const auto& r : man)
        b.insert(r.first);
    EXPECT_EQ(a, b) << "README.md and tavrin(1) list the same statuses";

    // 12 (less than 100 KiB of memory free) cannot be brought about here.
    const std::vector<StatusCase> cases = {
        {0, "the version", {"/v"}, "none", ""},
        {1,
         "command was refused",
         {"out.mf", "3"},
         "sim:",
         R"({"faults": [{"kind": "refuse_command", "command": "mf"}]})"},
        {2, "cannot be created", {"no/such/dir/out.mf", "3"}, "sim", ""},
        {3,
         "(printer )?does not answer the connection test",
         {"out.mf", "3"},
         "sim:",
         R"({"faults": [{"kind": "unanswered", "times": 5}]})"},
        {3, kPortNotOpened, {"out.mf", "3"}, "/nonexistent/ttyUSB9", ""},
        {3, kPortNotOpened, {"out.mf", "3"}, "tcp:127.0.0.1:99999", ""},
        {4, "no arguments", {}, "none", ""},
        {5, "longer than four characters", {"COM12", "out.mf", "3"}, "none", ""},
        {6, "not 0 to 3", {"out.mf", "7"}, "none", ""},
        {7, "day outside", {"out.mfd", "1", "320126", "010226"}, "none", ""},
        {8, "later than", {"out.mfd", "1", "020126", "010126"}, "none", ""},
        {9, "COO missing", {"out.mfd", "2"}, "none", ""},
        {10, "above 999", {"out.mfd", "2", "1", "2", "1000"}, "none", ""},
        {11, "greater than", {"out.mfd", "2", "9", "2", "1"}, "none", ""},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(std::string("status ") + std::to_string(c.status) + ": " + c.claim);
        const std::regex claim(c.claim, std::regex::icase);
        for (const auto* rows : {&readme, &man})
            for (const auto& r : *rows)
                EXPECT_EQ(std::regex_search(r.second, claim), r.first == c.status)
                    << (rows == &readme ? "README.md" : "tavrin(1)") << ", status " << r.first << ": "
                    << r.second;
        test::TempDir dir;
        std::string wiring = c.wiring;
        if (wiring == "sim:") {
            dir.write("printer.json", c.description);
            wiring += dir.file("printer.json");
        }
        std::vector<std::string> args = c.args;
        if (!args.empty() && args[0] != "/v" && args[0] != "COM12")
            args.insert(args.begin(), "COM1");
        const test::RunResult run = test::RunBinary(TAVRIN_BINARY, args, dir.path(), {{1, wiring}});
        EXPECT_EQ(run.code, c.status) << run.out;
        EXPECT_EQ(dir.read("TAVRIN.RET"), std::to_string(c.status));
    }
}

// The lines the documents quote from stderr: README.md's code spans and tavrin(1)'s quoted
// strings and example lines that begin as the program's own lines do.
struct Quoted {
    std::string where, line;
};

std::vector<Quoted> QuotedLines() {
    std::vector<Quoted> quoted;
    const std::regex start("^(tavrin: |MFD: |no answer from the printer)");
    std::string section;
    for (const std::string& line : test::Lines(test::ReadDoc("README.md"))) {
        if (line.rfind("#", 0) == 0)
            section = line;
        const std::regex span("[`\"]([^`\"]+)[`\"]");
        for (std::sregex_iterator m(line.begin(), line.end(), span), end; m != end; ++m)
            if (std::regex_search((*m)[1].str(), start))
                quoted.push_back({"README.md, " + section, (*m)[1]});
    }
    // A backquoted span that the README breaks over two lines.
    const std::string readme = test::ReadDoc("README.md");
    const std::regex broken("`(MFD: [^`]*)`");
    for (std::sregex_iterator m(readme.begin(), readme.end(), broken), end; m != end; ++m) {
        std::string text = (*m)[1];
        if (text.find('\n') == std::string::npos)
            continue;
        text = std::regex_replace(text, std::regex("\\s*\\n\\s*"), " ");
        quoted.push_back({"README.md", text});
    }
    std::string man;      // the document and section
    bool goesOn = false;  // the last line taken may go on, indented, on the next
    std::string manSection;
    bool windows = false;  // in a block of the page's Windows sections (.if \n[windows] ... .\})
    for (const std::string& raw : test::Lines(test::ReadDoc("doc/tavrin.1"))) {
        if (raw.rfind(".SH ", 0) == 0)
            manSection = raw.substr(4);
        if (raw.rfind(".if \\n[windows]", 0) == 0)
            windows = true;
        else if (raw == ".\\}")
            windows = false;
        man = "doc/tavrin.1, " + manSection + (windows ? " (Windows)" : "");
        const std::string line = test::RoffLineText(raw);
        if (goesOn && !raw.empty() && raw[0] == ' ') {
            quoted.back().line += " " + line.substr(line.find_first_not_of(' '));
            continue;
        }
        goesOn = false;
        std::string text = line;
        if (text.rfind("(", 0) == 0)
            text = text.substr(1, text.find_last_of(")") - 1);
        while (!text.empty() && (text.back() == ':' || text.back() == ';' || text.back() == ')'))
            text.pop_back();
        if (std::regex_search(text, start)) {
            quoted.push_back({man, text});
            goesOn = raw[0] != '.';
        }
    }
    return quoted;
}

// A quoted line as a pattern of the program's line: its numbers any numbers, "..." anything.
std::regex Shape(const std::string& quoted) {
    std::string pattern;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (quoted.compare(i, 3, "...") == 0) {
            pattern += ".*";
            i += 2;
        } else if (quoted.compare(i, 2, "0x") == 0) {
            pattern += "0x[0-9A-F]+";
            for (i += 2; i < quoted.size() && std::isxdigit((unsigned char)quoted[i]);)
                ++i;
            --i;
        } else if (std::isdigit((unsigned char)c)) {
            pattern += "[0-9][0-9,]*";
            while (i + 1 < quoted.size() && (std::isdigit((unsigned char)quoted[i + 1]) ||
                                             (quoted[i + 1] == ',' && i + 2 < quoted.size() &&
                                              std::isdigit((unsigned char)quoted[i + 2]))))
                ++i;
        } else if (std::strchr("\\^$.|?*+()[]{}", c)) {
            pattern += std::string("\\") + c;
        } else {
            pattern += c;
        }
    }
    return std::regex(pattern);
}

// stderr of `tavrin COM1 ARGS` on a terminal, its CR LF line ends made LF.
std::string StderrOnTerminal(const test::TempDir& dir, const std::vector<std::string>& args,
                             const std::string& wiring) {
    return std::regex_replace(test::StderrOnTerminal(dir.path(), args, wiring), std::regex("\r\n"), "\n");
}

// stderr of `tavrin ARGS` off a terminal, with TAVRIN_COM1 = `wiring` and `env` added.
std::string Stderr(const test::TempDir& dir, const std::vector<std::string>& args, const std::string& wiring,
                   const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{TAVRIN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment{"TAVRIN_COM1=" + wiring};
    environment.insert(environment.end(), env.begin(), env.end());
    test::ChildProcess run(argv, dir.path(), environment);
    run.finish(60000);
    return run.err;
}

// The program's stderr lines from a battery of runs on the virtual clock that bring about each
// kind of line the documents quote (what stays on a terminal's row after its last carriage
// return). A line quoted later that none of them writes fails the test below: add a run here.
const std::vector<std::string>& ProgramLines() {
    static const std::vector<std::string> lines = [] {
        std::string err;
        auto printer = [](const test::TempDir& dir, const char* json) {
            dir.write("printer.json", json);
            return "sim:" + dir.file("printer.json");
        };
        {
            test::TempDir dir;  // a whole MFD on a terminal: the integrity line and the summary
            err += StderrOnTerminal(dir, {"out.mfd", "0"}, "sim");
        }
        {
            test::TempDir dir;  // damaged sectors
            err +=
                Stderr(dir, {"COM1", "out.mfd", "0"},
                       printer(dir, R"({"memories": {"faults": [4096, 8192, 12288, 16384, 20480, 24576]}})"));
        }
        {
            test::TempDir dir;  // connection tests told on a terminal
            err += StderrOnTerminal(dir, {"out.mf", "3"},
                                    printer(dir, R"({"faults": [{"kind": "unanswered", "times": 2}]})"));
        }
        {
            test::TempDir dir;  // no answer, a refused command
            err += Stderr(dir, {"COM1", "out.mf", "3"},
                          printer(dir, R"({"faults": [{"kind": "unanswered", "times": 5}]})"));
            err += Stderr(dir, {"COM1", "out.mf", "3"},
                          printer(dir, R"({"faults": [{"kind": "refuse_command", "command": "mf"}]})"));
        }
        {
            test::TempDir dir;  // wirings that cannot be opened
            err += Stderr(dir, {"COM1", "out.mf", "3"}, "tcp:127.0.0.1:99999");
            err += Stderr(dir, {"COM1", "out.mf", "3"}, "/nonexistent/ttyUSB9");
        }
        {
            test::TempDir dir;  // a port found by asking, and none answering
            err += Stderr(dir, {"COM1", "out.mf", "3"}, "auto", {"TAVRIN_AUTO_PORTS=sim"});
            err += Stderr(dir, {"COM1", "out.mf", "3"}, "auto", {"TAVRIN_AUTO_PORTS=/nonexistent/ttyUSB9"});
        }
        {
            test::TempDir dir;  // a report and a trace that cannot be written, an oversize profile
            err += Stderr(dir, {"COM1", "out.mf", "3"}, "sim",
                          {"TAVRIN_REPORT=" + dir.file("no/r.json"), "TAVRIN_TRACE=" + dir.file("no/t")});
            dir.write("tavrin.bin", std::string(1 << 20, '\0'));
            err += Stderr(dir, {"xpbin", "dump.txt"}, "none");
            err += Stderr(dir, {"COM1", "tavrin.bin", "3"}, "sim");  // a work file as the output
        }
        // A request by COO widened by the profile: the line as the run's end makes it.
        SDownloadRecord r;
        r.bMfdAsked = r.bMfdServed = true;
        r.mfdAsked.kind = r.mfdServed.kind = MfdRequest::ByCOO;
        r.mfdAsked.firstCOO = 60;
        r.mfdServed.firstCOO = 50;
        r.mfdAsked.lastCOO = r.mfdServed.lastCOO = 80;
        r.mfdAsked.user = r.mfdServed.user = 1;
        err += WidenedText(r) + "\n";
        std::vector<std::string> all;
        for (std::string line : test::Lines(err)) {
            line = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
            all.push_back(std::regex_replace(line, std::regex("\x1B\\[K"), ""));
        }
        return all;
    }();
    return lines;
}

TEST(DocQuotedLines, EveryQuotedStderrLineIsOneTheProgramWrites) {
    int checked = 0;
    for (const Quoted& q : QuotedLines()) {
        SCOPED_TRACE(q.where + ": " + q.line);
        // The Windows sections' lines come from tavrin.exe; the Wine tests see them.
        if (std::regex_search(q.where, std::regex("windows", std::regex::icase)))
            continue;
        const std::regex shape = Shape(q.line);
        // The documents quote a line from its start, or (without its "tavrin: ") a part of it.
        const bool whole = q.line.rfind("tavrin: ", 0) == 0 || q.line.rfind("MFD: ", 0) == 0;
        const std::vector<std::string>& lines = ProgramLines();
        const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return whole ? std::regex_match(line, shape) : std::regex_search(line, shape);
        });
        EXPECT_TRUE(found) << "no run of ProgramLines() writes it; its lines:\n"
                           << ::testing::PrintToString(lines);
        ++checked;
    }
    EXPECT_GE(checked, 6) << "the documents' quoted lines were not found";
}

TEST(DocEnvironment, EveryVariableTheProgramReadsIsInTavrinsEnvironmentSection) {
    std::set<std::string> documented;
    const std::regex name("TAVRIN_[A-Z0-9_]+");
    for (const std::string& line : test::ManSection("doc/tavrin.1", "ENVIRONMENT")) {
        if (line.rfind(".B", 0) != 0)
            continue;
        const std::string text = test::RoffLineText(line);
        std::smatch range;
        // TAVRIN_COM1 .. TAVRIN_COM4
        if (std::regex_search(text, range, std::regex("TAVRIN_COM(\\d) \\.\\. TAVRIN_COM(\\d)"))) {
            for (int n = std::stoi(range[1]); n <= std::stoi(range[2]); ++n)
                documented.insert("TAVRIN_COM" + std::to_string(n));
            continue;
        }
        if (std::regex_match(text, name))
            documented.insert(text);
    }
    std::set<std::string> read;
    for (std::size_t i = 0; i < pc::kEnvironmentSize; ++i)
        read.insert(pc::kEnvironment[i].name);
    EXPECT_EQ(documented, read)
        << "tavrin(1)'s ENVIRONMENT and the table of platform/host/common/environment.cpp";

    // The program reads its environment through the table alone.
    const std::string source = std::string(TAVRIN_TEST_SOURCE_DIR) + "/..";
    const test::RunResult grep =
        test::RunBinary("/bin/sh",
                        {"-c",
                         "grep -rlE 'getenv|GetEnvironmentVariable|environ\\b' front protocol profile serial "
                         "stream codec time "
                         "platform sim | grep -v '^platform/host/common/environment.cpp$' || true"},
                        source);
    EXPECT_EQ(grep.out, "")
        << "read through pc::environmentValue() and listed in platform/host/common/environment.cpp";
}

TEST(DocPrinterDescriptions, TheDescriptionExamplesAreAccepted) {
    // ecfsim(1)'s example descriptions and README.md's fault example, as ecfsim reads them.
    std::vector<std::string> examples;
    bool inBlock = false;
    std::string block;
    for (const std::string& line : test::ManSection("doc/ecfsim.1", "PRINTER DESCRIPTION")) {
        if (line == ".nf") {
            inBlock = true;
            block.clear();
        } else if (line == ".fi") {
            inBlock = false;
            examples.push_back(block);
        } else if (inBlock) {
            block += test::Unroff(line) + "\n";
        }
    }
    for (const std::string& line : test::Lines(test::ReadDoc("doc/ecfsim.1")))
        if (line.find("\\(dqmemories\\(dq") != std::string::npos && line.rfind(".BR ", 0) == 0)
            examples.push_back(test::RoffLineText(line.substr(0, line.rfind('"') + 1)));
    const std::string readme = test::ReadDoc("README.md");
    std::smatch m;
    if (std::regex_search(readme, m, std::regex("`(\"memories\": [^`]*)`")))
        examples.push_back("{" + m[1].str() + "}");
    ASSERT_GE(examples.size(), 6u);
    for (const std::string& json : examples) {
        sim::PrinterDescription d;
        std::string error;
        EXPECT_TRUE(sim::parseDescription(json, d, error)) << json << error;
    }
}

TEST(DocProfile, AnOversizeProfileIsReadAsNoProfileWithOneLine) {
    test::TempDir dir;
    dir.write("tavrin.bin", std::string(10 << 20, '\0'));
    test::ChildProcess dump({TAVRIN_BINARY, "xpbin", "dump.txt"}, dir.path(), {"TAVRIN_COM1=none"});
    dump.finish(10000);
    EXPECT_EQ(dump.code, 4) << "xpbin without a profile: the usage text";
    EXPECT_FALSE(dir.exists("dump.txt"));
    EXPECT_EQ(std::count(dump.err.begin(), dump.err.end(), '\n'), 1) << dump.err;
    EXPECT_EQ(dump.err.rfind("tavrin: tavrin.bin: ", 0), 0u) << dump.err;
    EXPECT_NE(dump.err.find("read as no profile"), std::string::npos) << dump.err;
    EXPECT_EQ(dir.read("tavrin.bin").size(), std::size_t(10 << 20)) << "left as it is";
}

}  // namespace
