// A check of the port that goes on beside the run (run_end.h's PortCheck; on Linux the look for
// programs that hold the device open without a lock), on the virtual clock: the whole program in
// this process, with the simulated printer behind a line that is also such a check. The check
// finds a holder at a chosen moment, or only when it is awaited.
//
// What it proves: the run does not wait for the check before its first byte, nor before it stores
// a package: it holds what it received and writes nothing until the check has passed; a holder
// found while the run is under way, or only when awaited, ends it with status 3, the check's line
// alone on stderr, nothing on stdout and no output file, as a port refused at open; a run ends
// with 0 only once its check is done and found nothing; a run stopped by a signal while packages
// are held keeps them in its partial file only if the check has passed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "front/mfdexit.h"
#include "front/runreport.h"
#include "front/tavrin.h"
#include "platform/machine.h"
#include "platform/run_end.h"
#include "sim/memories.h"
#include "sim/printer_line.h"
#include "stream/dosoutputstream.h"
#include "support/run_binary.h"

namespace {

struct ProcessEnded {
    int code;
};
void ThrowEnd(int ret) {
    throw ProcessEnded{ret};
}

std::string CurrentDir() {
    char path[4096];
    return ::getcwd(path, sizeof path) ? path : "/";
}

long FileSize(const char* name) {
    struct stat st;
    return ::stat(name, &st) == 0 ? long(st.st_size) : -1;
}

// When the check is done, and what it finds. The printer is sent 14 bytes of commands, then a
// 5-byte control package for each package: 44 bytes have gone out once six packages (the opening
// one and five stored ones) are acknowledged.
enum class Finds {
    HolderAfterThreeBytes,  // done once the printer has been sent three bytes
    HolderWhenAwaited,      // done only when awaited
    NothingWhenAwaited,
    NothingAfterSixPackages,
    NothingAfterSixPackagesThenSignal,  // and a SIGINT comes at the same moment
    SignalAfterSixPackages,             // a SIGINT comes then; the check is not done
};
constexpr long kSixPackagesSent = 14 + 6 * 5;

// A printer whose MF goes in 21 packages: 79000 random bytes, which do not shrink, then the erased
// rest.
sim::PrinterDescription TwentyOnePackages() {
    sim::PrinterDescription description = sim::defaultPrinter();
    description.memories.mfRandomSize = 79000;
    return description;
}

// The simulated printer's line, which is also the port's check.
class CheckedLine : public sim::PrinterLine, public pc::PortCheck {
  public:
    explicit CheckedLine(Finds finds) : sim::PrinterLine(TwentyOnePackages()), m_finds(finds) {
        pc::addPortCheck(this);
    }
    ~CheckedLine() override { pc::removePortCheck(this); }

    void setPortLabel(const std::string& label) override { m_label = label; }
    void await() override {
        if (awaits++ == 0) {
            sentAtFirstAwait = sent;
            storedAtFirstAwait = FileSize("out.mf");
            doneAtFirstAwait = done;
        }
        if (!done)
            finish();
    }
    bool passed() const override { return done && !m_holder; }
    void transmit(unsigned char byte, pc::Micros now) override {
        ++sent;
        sim::PrinterLine::transmit(byte, now);
        if (!done && m_finds == Finds::HolderAfterThreeBytes && sent == 3)
            finish();
        if (sent == kSixPackagesSent) {
            storedAtSixPackages = FileSize("out.mf");
            if (m_finds == Finds::NothingAfterSixPackages ||
                m_finds == Finds::NothingAfterSixPackagesThenSignal)
                finish();
            if (m_finds == Finds::NothingAfterSixPackagesThenSignal ||
                m_finds == Finds::SignalAfterSixPackages)
                pc::requestEnd(pc::EndCause::Signal, SIGINT);
        }
    }

    long sent = 0;
    int awaits = 0;
    long sentAtFirstAwait = -1;
    long storedAtFirstAwait = -1;
    long storedAtSixPackages = -1;
    bool doneAtFirstAwait = false;
    bool done = false;

  private:
    void finish() {
        done = true;
        if (m_finds != Finds::HolderAfterThreeBytes && m_finds != Finds::HolderWhenAwaited)
            return;
        m_holder = true;
        const std::string line =
            "tavrin: " + m_label +
            ": in use by another program, which holds it open without a lock: thief (pid 42) "
            "(TAVRIN_SHARED=1 shares the port with it)";
        pc::requestEnd(pc::EndCause::PortRefused, 0, line.c_str());
    }

    Finds m_finds;
    bool m_holder = false;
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
        InstallRunReport(nullptr);
        SetProcessEnd(ThrowEnd);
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
        // A new machine each run: its port's line, the check, is made when the run opens it.
        pc::install(nullptr);
        m_machine = std::make_unique<pc::Machine>(pc::ClockKind::Virtual);
        m_machine->wire(1, "checked");
        pc::install(m_machine.get());
        char a0[] = "tavrin", a1[] = "COM1", a2[] = "out.mf", a3[] = "3";
        char* argv[] = {a0, a1, a2, a3, nullptr};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int code = -1;
        try {
            RunTavrin(4, argv);
        } catch (const ProcessEnded& end) {
            code = end.code;
        }
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return code;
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
    std::string m_home = CurrentDir();
    std::unique_ptr<pc::Machine> m_machine;
};

TEST_F(PortCheckRun, AHolderFoundWhileTheRunIsUnderWayEndsItAsARefusedPort) {
    EXPECT_EQ(Run(Finds::HolderAfterThreeBytes), 3);
    ASSERT_TRUE(g_line);
    // The run did not wait for the check: the connection test was going out when it ended.
    EXPECT_GE(g_line->sent, 3);
    ExpectRefusedAtOpen();
}

TEST_F(PortCheckRun, AHolderFoundOnlyWhenAwaitedEndsTheRunBeforeAnythingIsStored) {
    EXPECT_EQ(Run(Finds::HolderWhenAwaited), 3);
    ASSERT_TRUE(g_line);
    EXPECT_EQ(g_line->awaits, 1);
    // Awaited once the transfer was under way (the commands sent, the output file open and
    // empty), before the first package was stored.
    EXPECT_GT(g_line->sentAtFirstAwait, 10);
    EXPECT_EQ(g_line->storedAtFirstAwait, 0);
    ExpectRefusedAtOpen();
}

// The MF image that the printer of these runs holds.
std::string ExpectedMf() {
    std::string image(sim::kMfSize, '\0');
    sim::Memories(TwentyOnePackages()).mf(0, reinterpret_cast<unsigned char*>(&image[0]), image.size());
    return image;
}

// The packages held while the check goes on are written in order once it has passed, whether it
// passes only when awaited at the transfer's end or half-way through.
TEST_F(PortCheckRun, ACheckThatFindsNothingWhenAwaitedLetsTheRunEndWithZeroAndTheWholeFile) {
    EXPECT_EQ(Run(Finds::NothingWhenAwaited), 0);
    ASSERT_TRUE(g_line);
    EXPECT_GE(g_line->awaits, 1);
    // Awaited only when every package had come: all 21 acknowledged, nothing written.
    EXPECT_GE(g_line->sentAtFirstAwait, 14 + 21 * 5);
    EXPECT_EQ(g_line->storedAtFirstAwait, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(m_dir.read("TAVRIN.RET"), "0");
    EXPECT_TRUE(m_dir.read("out.mf") == ExpectedMf());
}

TEST_F(PortCheckRun, ACheckThatPassesHalfWayLetsTheRunEndWithZeroAndTheWholeFile) {
    EXPECT_EQ(Run(Finds::NothingAfterSixPackages), 0);
    ASSERT_TRUE(g_line);
    // Six packages had been acknowledged and none written when the check passed; it was first
    // awaited after it had passed, by the next package's store.
    EXPECT_EQ(g_line->storedAtSixPackages, 0);
    EXPECT_TRUE(g_line->doneAtFirstAwait);
    EXPECT_EQ(err, "");
    EXPECT_EQ(m_dir.read("TAVRIN.RET"), "0");
    EXPECT_TRUE(m_dir.read("out.mf") == ExpectedMf());
}

// A signal while packages are held: they go into the partial file once the check has passed;
// while it goes on they may be another program's share of the line, and none is written.
TEST_F(PortCheckRun, ASignalWhilePackagesAreHeldKeepsThemIfTheCheckPassed) {
    EXPECT_EQ(Run(Finds::NothingAfterSixPackagesThenSignal), 1);
    EXPECT_EQ(err, "tavrin: stopped by SIGINT (status 1); the partial output file is kept\n");
    EXPECT_EQ(m_dir.read("TAVRIN.RET"), "1");
    const std::string partial = m_dir.read("out.mf");
    // The five packages stored after the opening one (about 3,270 bytes each once expanded), as
    // the printer holds them.
    EXPECT_GT(partial.size(), 5u * 3000u);
    EXPECT_TRUE(partial == ExpectedMf().substr(0, partial.size()));
}

TEST_F(PortCheckRun, ASignalWhilePackagesAreHeldForACheckStillGoingWritesNone) {
    EXPECT_EQ(Run(Finds::SignalAfterSixPackages), 1);
    EXPECT_EQ(err, "tavrin: stopped by SIGINT (status 1)\n");
    EXPECT_EQ(m_dir.read("TAVRIN.RET"), "1");
    EXPECT_EQ(FileSize("out.mf"), 0);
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
    } catch (const ProcessEnded& end) {
        code = end.code;
    }
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 3);
    EXPECT_EQ(pending.awaits, 1);
    EXPECT_EQ(err, kRefusal);
    EXPECT_EQ(m_dir.read("TAVRIN.RET"), "3");
}

}  // namespace
