// The built tavrin against the paced ecfsim, in real time: whole MFDs, the real-time runs that wait
// longest (three minutes in all). The default printer's whole MFD builds the profile, and a request
// by COO is then planned from it; a whole MFD of more than 2 MiB crosses the line once. They go side
// by side with the runs of system_realtime_e2e_test.cpp. Every run must end with status 0, a file
// byte for byte the same as the in-process run of the same printer on the virtual clock, and no
// package sent again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/realtime_run.h"

namespace {

using namespace test::realtime;

// The whole MFD of the default printer (2 MiB, with the profile treatment), which builds the
// profile, then documents of one user by COO, planned from that profile.
TEST(RealTime, WholeMfdThenAProfilePlannedRequestByCoo) {
    const std::vector<std::string> whole = {"COM1", "whole.mfd", "0"};
    const std::vector<std::string> byCoo = {"COM1", "coo.mfd", "2", "100", "150", "1"};
    test::TempDir reference;
    for (const auto& args : {whole, byCoo})
        ASSERT_EQ(0, test::RunBinary(TAVRIN_BINARY, args, reference.path(), {{1, "sim"}}).code);

    test::TempDir dir;
    RealPrinter printer(dir, "{}");
    const test::RunResult first = test::RunBinary(TAVRIN_BINARY, whole, dir.path(), {{1, printer.wiring}});
    ASSERT_EQ(0, first.code) << first.out;
    ASSERT_TRUE(dir.exists("tavrin.bin"));
    const test::RunResult second = test::RunBinary(TAVRIN_BINARY, byCoo, dir.path(), {{1, printer.wiring}});
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(second, log, 4);  // the MF and the MFD part of each download
    EXPECT_TRUE(dir.read("whole.mfd") == reference.read("whole.mfd"));
    EXPECT_TRUE(dir.read("coo.mfd") == reference.read("coo.mfd"));
    EXPECT_LT(dir.read("coo.mfd").size(), dir.read("whole.mfd").size());
}

// A whole MFD of more than 2 MiB of used sectors (292 packages, two minutes on the line), once.
TEST(RealTime, WholeMfdOfMoreThanTwoMiB) {
    const char kFull[] = R"({"mfd_total_size": 4194304,
        "memories": {"users": [{"user": 1, "first_coo": 1, "documents": 4200}], "documents_per_day": 200}})";
    const std::vector<std::string> whole = {"COM1", "whole.mfd", "0"};
    const std::string expected = inProcess(kFull, whole);
    ASSERT_GT(expected.size(), 524288u + 2 * 1024 * 1024);
    test::TempDir dir;
    RealPrinter printer(dir, kFull);
    const test::RunResult run = test::RunBinary(TAVRIN_BINARY, whole, dir.path(), {{1, printer.wiring}});
    const PrinterLog log = printer.finish();
    expectAnsweredFirstTime(run, log, 2);
    EXPECT_TRUE(dir.read("whole.mfd") == expected) << "the file differs from the in-process download";
}

}  // namespace
