// A small set of the fault matrix in real time: the built tavrin downloads the MF from ecfsim over
// a pseudo-terminal, one fault per printer, all runs side by side. Recoverable faults must give
// status 0 and the MF byte for byte; the others a non-zero status, in TAVRIN.RET too, and a file
// that is a prefix of the MF (or none). ecfsim's log must show that each row's faults fired.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/description.h"
#include "sim/memories.h"
#include "sim/printer.h"
#include "support/ecfsim_process.h"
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
        test::Spawned tavrin;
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
        r.tavrin = test::Spawn(TAVRIN_BINARY, {"COM1", "out.mf", "3"}, r.dir->path(), {{1, pty}});
        runs.push_back(std::move(r));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.name);
        const test::RunResult result = test::Wait(runs[i].tavrin);
        const std::string file = runs[i].dir->read("out.mf");
        const std::vector<unsigned char> got(file.begin(), file.end());
        EXPECT_EQ(runs[i].dir->read("TAVRIN.RET"), std::to_string(result.code));
        const std::string log = runs[i].dir->read("ecfsim.log");
        for (const auto& fault : c.fired)
            EXPECT_EQ(Fired(log, fault.first), fault.second) << fault.first << " in\n" << log;
        if (c.resent >= 0) {
            EXPECT_EQ(Resent(log), c.resent) << log;
        }
        if (c.recoverable) {
            EXPECT_EQ(result.code, 0);
            EXPECT_TRUE(got == mf);
        } else {
            EXPECT_NE(result.code, 0);
            EXPECT_LT(got.size(), mf.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), mf.begin()));
        }
    }
}

}  // namespace
