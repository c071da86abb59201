// A small set of the fault matrix in real time: the built tavrin downloads the MF from ecfsim over
// a pseudo-terminal, one fault per printer, all runs side by side. Recoverable faults must give
// status 0 and the MF byte for byte; the others a non-zero status, in TAVRIN.RET too, and a file
// that is a prefix of the MF (or none).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim/description.h"
#include "sim/memories.h"
#include "support/ecfsim_process.h"
#include "support/run_binary.h"

namespace {

struct Case {
    const char* name;
    const char* faults;  // the description's "faults" array
    bool recoverable;
};

const Case kCases[] = {
    {"bad_crc", R"([{"kind": "bad_crc", "transfer": 1, "package": 1, "times": 2}])", true},
    {"ack_not_heard", R"([{"kind": "ack_not_heard", "transfer": 1, "package": 1}])", true},
    {"garbage_and_oversize", R"([{"kind": "garbage_before", "transfer": 1, "package": 1, "bytes": 20},
                                 {"kind": "oversize_length", "transfer": 1, "package": 2}])",
     true},
    {"pause_inside", R"([{"kind": "pause_inside", "transfer": 1, "package": 1, "ms": 300}])", true},
    {"sequence_jump", R"([{"kind": "sequence_jump", "transfer": 1, "package": 1, "by": 3}])", false},
    {"refuse_command", R"([{"kind": "refuse_command", "command": "mf"}])", false},
};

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
        r.printer = std::make_unique<test::Ecfsim>(
            std::vector<std::string>{"--pty", "--description", r.dir->file("printer.json")});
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
