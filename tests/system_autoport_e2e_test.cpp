// TAVRIN_COM1=auto in real time, over three pseudo-terminals: one with nothing behind it, one held
// by another program (its lock taken), and the paced ecfsim. The run takes the printer's port, says
// so, downloads byte for byte what the in-process printer gives, and leaves the other two ports'
// settings as they were; with the printer's port left out, none answers and the run ends with
// status 3, naming what it tried.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/marked_pty.h"
#include "support/realtime_run.h"

namespace {

using namespace test::realtime;

// `tavrin COM1 out.mf 3` with COM1 found among `ports`, run to its end.
std::unique_ptr<test::ChildProcess> RunAuto(const test::TempDir& dir, const std::string& ports) {
    auto run = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{TAVRIN_BINARY, "COM1", "out.mf", "3"}, dir.path(),
        std::vector<std::string>{"TAVRIN_COM1=auto", "TAVRIN_AUTO_PORTS=" + ports, "TAVRIN_COM2=none",
                                 "TAVRIN_COM3=none", "TAVRIN_COM4=none", "TAVRIN_REPORT=report.json"});
    EXPECT_TRUE(run->finish(60000));
    return run;
}

TEST(AutoPortOnPtys, TheRunTakesThePrintersPortAndLeavesTheOthersAsTheyWere) {
    const std::string expected = inProcess("{}", kMf);
    test::TempDir dir;
    test::MarkedPty silent, held;
    ASSERT_FALSE(silent.slave.empty());
    ASSERT_TRUE(held.Hold());
    RealPrinter printer(dir, "{}");
    const auto run = RunAuto(dir, silent.slave + "," + held.slave + "," + printer.wiring);
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(test::RunResult{run->out, run->code}, log, 1);
    EXPECT_EQ(run->err, "tavrin: COM1: the printer answered on " + printer.wiring + "\n");
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
    EXPECT_NE(dir.read("report.json").find("\"port\": \"" + printer.wiring + "\""), std::string::npos)
        << dir.read("report.json");
    EXPECT_EQ(silent.Settings(), silent.before);
    EXPECT_EQ(held.Settings(), held.before);
}

TEST(AutoPortOnPtys, NoneAnsweringEndsWithStatus3AndTheListOfWhatWasTried) {
    test::TempDir dir;
    test::MarkedPty silent, held;
    ASSERT_TRUE(held.Hold());
    const auto run = RunAuto(dir, silent.slave + "," + held.slave);
    EXPECT_EQ(run->code, 3);
    EXPECT_EQ(dir.read("TAVRIN.RET"), "3");
    EXPECT_EQ(run->out, "");
    EXPECT_FALSE(dir.exists("out.mf"));
    const std::string start =
        "tavrin: COM1: the printer answered on none of the ports tried (status 3): " + silent.slave +
        " (no answer); " + held.slave + " (in use by another program";
    EXPECT_EQ(run->err.compare(0, start.size(), start), 0) << run->err;
    EXPECT_NE(dir.read("report.json").find("\"port\": null"), std::string::npos) << dir.read("report.json");
    EXPECT_EQ(silent.Settings(), silent.before);
    EXPECT_EQ(held.Settings(), held.before);
}

}  // namespace
