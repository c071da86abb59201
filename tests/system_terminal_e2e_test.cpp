// A terminal that takes nothing never costs the download: the built tavrin against the paced
// ecfsim over a pseudo-terminal, in real time, with its stderr on a terminal stopped by Ctrl-S
// from before the run begins and never read. The printer must be answered the first time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/pty_terminal.h"
#include "support/realtime_run.h"

namespace {

using namespace test::realtime;

// 64 KiB of random MF: 16 full packages and more, redrawn many times over about six seconds.
const char kSmallRandomMf[] = R"({"memories": {"mf_random_size": 65536, "mf_random_seed": 3}})";

TEST(TerminalRealTime, AStoppedTerminalNeitherSlowsNorStallsTheDownload) {
    const std::string expected = inProcess(kSmallRandomMf, kMf);
    test::TempDir dir;
    RealPrinter printer(dir, kSmallRandomMf);
    std::vector<std::string> argv{TAVRIN_BINARY};
    argv.insert(argv.end(), kMf.begin(), kMf.end());
    test::PtyProgram run(
        argv, dir.path(), 80,
        {"TAVRIN_COM1=" + printer.wiring, "TAVRIN_COM2=none", "TAVRIN_COM3=none", "TAVRIN_COM4=none"});
    // Ctrl-S: the terminal's output stops, and any write that waits for it waits for good.
    ASSERT_EQ(write(run.master(), "\x13", 1), 1);
    ASSERT_TRUE(run.finish(60000)) << "the run was held up by its terminal";
    const PrinterLog log = printer.finish();
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(log.resends, 0) << log.text;
    EXPECT_EQ(log.summaries.size(), 1u) << log.text;
    EXPECT_GE(log.packagesSent, 17);
    EXPECT_TRUE(dir.read("out.mf") == expected) << "the file differs from the in-process download";
}

}  // namespace
