// A check of the port that goes on beside the run (port_checks.h's PortCheck; on Linux the look for
// programs that hold the device open without a lock), on the virtual clock: the whole program in
// this process, with the simulated printer behind a line that is also such a check. The check
// finds a holder at a chosen moment, or only when it is awaited.
//
// What it proves: the run does not wait for the check before its first byte; the run awaits it
// before the command that starts a transfer, so that a refused run leaves the printer as it found
// it; a holder found while the run is under way, or only when awaited, ends it with status 3, the
// check's line alone on stderr, nothing on stdout and no output file, as a port refused at open; a
// run ends with 0 only once its check is done and found nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "front/mfdexit.h"
#include "front/runreport.h"
#include "front/tavrin.h"
#include "platform/host/common/end_requests.h"
#include "platform/host/common/port_checks.h"
#include "platform/pc/machine.h"
#include "sim/printer_line.h"
#include "stream/dosoutputstream.h"
#include "support/run_binary.h"
#include "support/tavrin_in_process.h"

namespace {

long FileSize(const char* name) {
    struct stat st;
    return ::stat(name, &st) == 0 ? long(st.st_size) : -1;
}

// When the check is done, and what it finds.
enum class Finds {
    HolderAfterThreeBytes,  // done once the printer has been sent three bytes
    HolderWhenAwaited,      // done only when awaited
    NothingWhenAwaited,
};

// The simulated printer's line, which is also the port's check.
class CheckedLine : public sim::PrinterLine, public pc::PortCheck {
  public:
    explicit CheckedLine(Finds finds) : sim::PrinterLine(sim::defaultPrinter()), m_finds(finds) {
        pc::addPortCheck(this);
    }
    ~CheckedLine() override { pc::removePortCheck(this); }

    void setPortLabel(const std::string& label) override { m_label = label; }
    void await() override {
        if (awaits++ == 0) {
            sentAtFirstAwait = sent;
            storedAtFirstAwait = FileSize("out.mf");
        }
        if (!done)
            finish();
    }
    void transmit(unsigned char byte, pc::Micros now) override {
        ++sent;
        sim::PrinterLine::transmit(byte, now);
        if (!done && m_finds == Finds::HolderAfterThreeBytes && sent == 3)
            finish();
    }

    long sent = 0;
    int awaits = 0;
    long sentAtFirstAwait = -1;
    long storedAtFirstAwait = -1;
    bool done = false;

  private:
    void finish() {
        done = true;
        if (m_finds == Finds::NothingWhenAwaited)
            return;
        const std::string line =
            "tavrin: " + m_label +
            ": in use by another program, which holds it open without a lock: thief (pid 42) "
            "(TAVRIN_SHARED=1 shares the port with it)";
        pc::requestEnd(pc::EndCause::PortRefused, 0, line.c_str());
    }

    Finds m_finds;
    std::string m_label = "unlabelled";
};

Finds g_finds = Finds::NothingWhenAwaited;
CheckedLine* g_line = nullptr;

const char kRefusal[] =
    "tavrin: COM1 (checked): in use by another program, which holds it open without a lock: thief (pid 42) "
    "(TAVRIN_SHARED=1 shares the port with it)\n";

class PortCheckRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
        pc::registerLineKind(
            "checked",
            [](const std::string&, std::string&) -> std::unique_ptr<pc::Line> {
                auto line = std::make_unique<CheckedLine>(g_finds);
                g_line = line.get();
                return line;
            },
            true);
        m_machine = std::make_unique<pc::Machine>(pc::ClockKind::Virtual);
        m_machine->wire(1, "checked");
        pc::install(m_machine.get());
        InstallRunReport(nullptr);
        SetProcessEnd(test::ThrowProcessEnd);
    }
    void TearDown() override {
        SetProcessEnd(nullptr);
        SetExitRoutine(nullptr);
        pc::install(nullptr);
        EXPECT_EQ(::chdir(m_home.c_str()), 0);
    }

    // The MF download as `tavrin COM1 out.mf 3`: its status, stdout and stderr.
    int Run(Finds finds) {
        g_finds = finds;
        return test::RunMfInProcess(out, err);
    }

    // What a port refused at open leaves: the refusal alone on stderr, nothing on stdout, status 3
    // and no output file.
    void ExpectRefusedAtOpen() {
        EXPECT_EQ(err, kRefusal);
        EXPECT_EQ(out, "");
        EXPECT_EQ(m_dir.read("TAVRIN.RET"), "3");
        EXPECT_FALSE(m_dir.exists("out.mf"));
    }

    std::string out, err;
    test::TempDir m_dir;
    std::string m_home = test::CurrentDir();
    std::unique_ptr<pc::Machine> m_machine;
};

TEST_F(PortCheckRun, AHolderFoundWhileTheRunIsUnderWayEndsItAsARefusedPort) {
    EXPECT_EQ(Run(Finds::HolderAfterThreeBytes), 3);
    ASSERT_TRUE(g_line);
    // The run did not wait for the check: the connection test was going out when it ended.
    EXPECT_GE(g_line->sent, 3);
    ExpectRefusedAtOpen();
}

// The connection test's frame, the only bytes a run sends before it awaits the check.
constexpr long kConnectionTestFrame = 7;

TEST_F(PortCheckRun, AHolderFoundOnlyWhenAwaitedEndsTheRunBeforeTheTransferCommand) {
    EXPECT_EQ(Run(Finds::HolderWhenAwaited), 3);
    ASSERT_TRUE(g_line);
    EXPECT_EQ(g_line->awaits, 1);
    // Awaited after the connection test and before the MF command: the printer was never asked
    // for a transfer (it would go on sending it to nobody and answer the next run only once it
    // gave up), and nothing was stored.
    EXPECT_EQ(g_line->sentAtFirstAwait, kConnectionTestFrame);
    EXPECT_EQ(g_line->sent, kConnectionTestFrame);
    EXPECT_LE(g_line->storedAtFirstAwait, 0);  // -1: the output's name not even taken yet
    EXPECT_TRUE(g_line->printer().idle());
    EXPECT_TRUE(g_line->printer().transfers().empty());
    ExpectRefusedAtOpen();
}

TEST_F(PortCheckRun, ACheckThatFindsNothingLetsTheRunEndWithZero) {
    EXPECT_EQ(Run(Finds::NothingWhenAwaited), 0);
    ASSERT_TRUE(g_line);
    EXPECT_GE(g_line->awaits, 1);
    EXPECT_EQ(g_line->sentAtFirstAwait, kConnectionTestFrame);
    EXPECT_EQ(err, "");
    EXPECT_EQ(m_dir.read("TAVRIN.RET"), "0");
    EXPECT_EQ(FileSize("out.mf"), 524288);
}

// A status 0 is only given once every check is done: a check still under way is awaited then,
// and one that finds a holder turns the end into a refusal.
TEST_F(PortCheckRun, NoStatusZeroWhileACheckIsPendingOrHasFoundAHolder) {
    g_finds = Finds::HolderWhenAwaited;
    CheckedLine pending(Finds::HolderWhenAwaited);
    pending.setPortLabel("COM1 (checked)");
    testing::internal::CaptureStderr();
    int code = -1;
    try {
        MFDExit(0);
    } catch (const test::ProcessEnded& end) {
        code = end.code;
    }
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 3);
    EXPECT_EQ(pending.awaits, 1);
    EXPECT_EQ(err, kRefusal);
    EXPECT_EQ(m_dir.read("TAVRIN.RET"), "3");
}

}  // namespace
