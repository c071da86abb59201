// A small set of the fault matrix in real time: the built tavrin downloads the MF from ecfsim over
// a pseudo-terminal, one fault per printer, all runs side by side. Recoverable faults must give
// status 0 and the MF byte for byte; the others a non-zero status, in TAVRIN.RET too, and a file
// that is a prefix of the MF (or none). ecfsim's log must show that each row's faults fired, and
// the packages sent again that a recoverable row's summary (stderr is a terminal) and report tell
// must be the printer's own count of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/description.h"
#include "sim/memories.h"
#include "sim/printer.h"
#include "support/ecfsim_process.h"
#include "support/pty_terminal.h"
#include "support/realtime_run.h"
#include "support/run_binary.h"

namespace {

struct Case {
    const char* name;
    const char* faults;  // the description's "faults" array
    bool recoverable;
    // How often each fault of the row must have fired, as ecfsim's log tells: the lines whose
    // verdict names it as a fault.
    std::vector<std::pair<std::string, int>> fired;
    // Packages ecfsim sent again, as its log tells; -1: not looked at.
    int resent = -1;
};

// The default MF goes out in packages 0 and 1: every package fault below is on package 1.
const Case kCases[] = {
    {"bad_crc", R"([{"kind": "bad_crc", "transfer": 1, "package": 1, "times": 2}])", true, {{"bad_crc", 2}}},
    {"ack_not_heard",
     R"([{"kind": "ack_not_heard", "transfer": 1, "package": 1}])",
     true,
     {{"ack_not_heard", 1}}},
    {"garbage_and_oversize",
     R"([{"kind": "garbage_before", "transfer": 1, "package": 1, "bytes": 20},
                                 {"kind": "oversize_length", "transfer": 1, "package": 1}])",
     true,
     {{"garbage_before", 1}, {"oversize_length", 1}}},
    // A package with a pause of more than 100 ms is dropped, and the printer sends it again; one
    // of 60 ms is taken. However long the machine sleeps while a package streams in, it looks
    // often enough to tell the two apart.
    {"pause_inside_150ms",
     R"([{"kind": "pause_inside", "transfer": 1, "package": 1, "ms": 150}])",
     true,
     {{"pause_inside", 1}},
     1},
    {"pause_inside_60ms",
     R"([{"kind": "pause_inside", "transfer": 1, "package": 1, "ms": 60}])",
     true,
     {{"pause_inside", 1}},
     0},
    {"sequence_jump",
     R"([{"kind": "sequence_jump", "transfer": 1, "package": 1, "by": 3}])",
     false,
     {{"sequence_jump", 1}}},
    {"refuse_command", R"([{"kind": "refuse_command", "command": "mf"}])", false, {{"refuse_command", 1}}},
};

// The packages of ecfsim's log that it sent again.
int Resent(const std::string& log) {
    std::istringstream in(log);
    std::string text;
    int count = 0;
    sim::LogLine line;
    while (std::getline(in, text))
        if (sim::parseLogLine(text, line) && line.kind == sim::LogEntry::Kind::Package)
            count += line.resend;
    return count;
}

// The lines of ecfsim's log whose verdict names `kind` among its faults.
int Fired(const std::string& log, const std::string& kind) {
    std::istringstream in(log);
    std::string text;
    int count = 0;
    sim::LogLine line;
    while (std::getline(in, text)) {
        if (!sim::parseLogLine(text, line))
            continue;
        const std::string::size_type fault = line.verdict.find("fault ");
        if (fault == std::string::npos)
            continue;
        std::istringstream words(line.verdict.substr(fault + 6));
        std::string word;
        while (words >> word)
            if (word == kind || word == kind + ")")
                ++count;
    }
    return count;
}

// The count of packages sent again on the summary line ("..., 2 packages, 1 sent again, ..."); -1
// when there is no summary.
long SentAgainOnSummary(const std::string& terminal) {
    const std::string::size_type at = terminal.rfind(" sent again, ");
    if (at == std::string::npos)
        return -1;
    const std::string::size_type from = terminal.rfind(", ", at);
    return from == std::string::npos ? -1 : std::stol(terminal.substr(from + 2, at - from - 2));
}

TEST(FaultMatrixE2e, MfOverAPseudoTerminalWithOneFaultEach) {
    // The MF of the default printer, as every ecfsim below holds it.
    sim::PrinterDescription d;
    std::string error;
    ASSERT_TRUE(sim::parseDescription("{}", d, error)) << error;
    sim::Memories memories(d);
    const std::vector<unsigned char> mf = memories.bytes(memories.mfSelection());

    struct Running {
        std::unique_ptr<test::TempDir> dir;
        std::unique_ptr<test::Ecfsim> printer;
        std::unique_ptr<test::PtyProgram> tavrin;
        std::string terminal;  // what it wrote on its stderr
    };
    std::vector<Running> runs;
    for (const Case& c : kCases) {
        Running r;
        r.dir = std::make_unique<test::TempDir>();
        r.dir->write("printer.json", std::string("{\"faults\": ") + c.faults + "}");
        r.printer = std::make_unique<test::Ecfsim>(std::vector<std::string>{
            "--pty", "--description", r.dir->file("printer.json"), "--log", r.dir->file("ecfsim.log")});
        const std::string pty = r.printer->line();
        ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << c.name << ": " << pty << r.printer->allStderr();
        // stderr on a terminal, for the summary line.
        r.tavrin = std::make_unique<test::PtyProgram>(
            std::vector<std::string>{TAVRIN_BINARY, "COM1", "out.mf", "3"}, r.dir->path(), 200,
            std::vector<std::string>{"TAVRIN_COM1=" + pty, "TAVRIN_COM2=none", "TAVRIN_COM3=none",
                                     "TAVRIN_COM4=none", "TAVRIN_REPORT=report.json"});
        runs.push_back(std::move(r));
    }
    // Every terminal read as the runs go, until each has closed it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (bool open = true; open && std::chrono::steady_clock::now() < deadline;) {
        open = false;
        for (Running& r : runs) {
            r.terminal += r.tavrin->drain();
            open = open || !r.tavrin->closed();
        }
        usleep(10000);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(runs[i].tavrin->finish(10000));
        const int code = runs[i].tavrin->code;
        const std::string file = runs[i].dir->read("out.mf");
        const std::vector<unsigned char> got(file.begin(), file.end());
        EXPECT_EQ(runs[i].dir->read("TAVRIN.RET"), std::to_string(code));
        const std::string log = runs[i].dir->read("ecfsim.log");
        for (const auto& fault : c.fired)
            EXPECT_EQ(Fired(log, fault.first), fault.second) << fault.first << " in\n" << log;
        if (c.resent >= 0) {
            EXPECT_EQ(Resent(log), c.resent) << log;
        }
        if (c.recoverable) {
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(got == mf);
            // The packages sent again, on the summary and in the report, are the printer's own
            // count of the packages it sent again.
            const long resends = test::realtime::readLog(runs[i].dir->file("ecfsim.log")).resends;
            EXPECT_EQ(SentAgainOnSummary(runs[i].terminal), resends) << runs[i].terminal;
            const nlohmann::json report =
                nlohmann::json::parse(runs[i].dir->read("report.json"), nullptr, false);
            EXPECT_EQ(report["packages_sent_again"], resends) << report;
        } else {
            EXPECT_NE(code, 0);
            EXPECT_LT(got.size(), mf.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), mf.begin()));
        }
    }
}

}  // namespace
