// The whole download stack (protocol, UART driver, emulated PC, file stream) against the
// simulated printer, on the virtual clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "codec/rle.h"
#include "platform/pc/machine.h"
#include "protocol/dwprot.h"
#include "serial/dsi.h"
#include "sim/memories.h"
#include "sim/printer_line.h"
#include "stream/dosoutputstream.h"
#include "support/run_binary.h"
#include "support/sim_rig.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Files of this process and its children may grow to 5 MiB; writing more fails instead of
// raising SIGXFSZ.
void LimitFilesTo5MiB() {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 5u << 20;
    setrlimit(RLIMIT_FSIZE, &limit);
}

// The first `times` connection tests go unanswered.
sim::Fault UnansweredConnectionTests(int times) {
    sim::Fault f;
    f.kind = sim::FaultKind::Unanswered;
    f.command = sim::Command::ConnectionTest;
    f.anyCommand = false;
    f.times = times;
    return f;
}

// A printer whose model gets no profile treatment, unless a test says otherwise.
sim::PrinterDescription Untreated() {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.model = "TEST MODEL";
    d.firmwareDefect = false;
    return d;
}

sim::Fault PackageFault(sim::FaultKind kind, int transfer, long package, int times = 1) {
    sim::Fault f;
    f.kind = kind;
    f.transfer = transfer;
    f.package = package;
    f.times = times;
    return f;
}

class Download : public ::testing::Test, protected test::SimRig {
  protected:
    // Builds the run: the printer on COM1 of a virtual-clock machine, and the three run objects.
    void Start(const sim::PrinterDescription& description) {
        StartRig(description, dir.file("out.mfd"));
        protocol = std::make_unique<CDwProtocol>(serial.get(), stream.get(), false);
    }

    Bytes File() {
        std::string s = dir.read("out.mfd");
        return Bytes(s.begin(), s.end());
    }
    Bytes Mf() { return printer->memories().bytes(printer->memories().mfSelection()); }
    // The MF followed by what the printer selected for the second transfer.
    Bytes MfAndSecondTransfer() {
        Bytes expected = Mf();
        if (printer->transfers().size() < 2)
            return expected;
        Bytes part = printer->memories().bytes(printer->transfers()[1].selection);
        expected.insert(expected.end(), part.begin(), part.end());
        return expected;
    }
    // True when the file is a proper, non-empty prefix of `whole`.
    bool ProperPrefix(const Bytes& file, const Bytes& whole) {
        return file.size() > 524288u && file.size() < whole.size() &&
               std::equal(file.begin(), file.end(), whole.begin());
    }
    double Seconds() const { return double(machine->now()) / 1e6; }
    long Controls(unsigned char command) {
        long n = 0;
        for (const sim::LogEntry& e : printer->entries(sim::LogEntry::Kind::Control))
            n += e.bytes.size() == 5 && e.bytes[2] == command;
        return n;
    }

    test::TempDir dir;
    std::unique_ptr<CDwProtocol> protocol;
};

TEST_F(Download, MfIsStoredByteForByte) {
    Start(Untreated());
    EXPECT_EQ(protocol->DownloadMF(), 0);
    Bytes mf = Mf();
    EXPECT_EQ(mf.size(), 524288u);
    EXPECT_EQ(File(), mf);
    EXPECT_EQ(Controls(0x15), 0);
}

TEST_F(Download, MfdFileIsTheMfFollowedByTheSelectedStretch) {
    Start(Untreated());
    const sim::Memories& m = printer->memories();
    EXPECT_EQ(protocol->DownloadMFD(100u, 150u, 1u), 0);
    Bytes expected = Mf();
    Bytes stretch = m.bytes(m.cooSelection(1, 100, 150));
    ASSERT_FALSE(stretch.empty());
    expected.insert(expected.end(), stretch.begin(), stretch.end());
    EXPECT_EQ(File(), expected);

    // The whole MFD: the used sectors and three closing sectors behind the MF.
    EXPECT_EQ(protocol->DownloadMFD(false), 0);
    expected = Mf();
    Bytes whole = m.bytes(m.wholeSelection());
    expected.insert(expected.end(), whole.begin(), whole.end());
    EXPECT_EQ(File(), expected);
    EXPECT_EQ(whole.size(), m.used() + 768u);

    // On a clean line every package goes out once: each acknowledgement is heard the first time.
    for (const sim::TransferRecord& t : printer->transfers()) {
        EXPECT_EQ(t.sends, t.packages + (t.end == sim::TransferRecord::End::Withheld ? 1 : 0));
        EXPECT_EQ(t.end, sim::TransferRecord::End::Completed);
    }
}

// The program held up for 3.5 s while it stores a package (a terminal stopped with Ctrl-S): the
// printer, unanswered, sends the next package again after each second of patience. Only the first of those
// copies is taken; the others go with the driver's buffer. With those counted, the figure of packages sent
// again is the printer's own.
pc::Machine* g_heldMachine = nullptr;
int g_progressCalls = 0;

TEST_F(Download, CopiesDroppedByTheDriverCountAsSentAgain) {
    sim::PrinterDescription d = Untreated();
    d.memories.mfRandomSize = 65536;  // incompressible: 17 packages
    Start(d);
    g_heldMachine = machine.get();
    g_progressCalls = 0;
    SetProgressHook([](char*) {
        if (++g_progressCalls == 3)
            g_heldMachine->jump(3500000);
    });
    EXPECT_EQ(protocol->DownloadMF(), 0);
    SetProgressHook(nullptr);
    EXPECT_EQ(File(), Mf());
    long sentAgain = 0;
    for (const sim::TransferRecord& t : printer->transfers())
        sentAgain += t.sends - t.packages;
    EXPECT_GE(sentAgain, 2);
    EXPECT_GT(serial->CopiesDropped(), 0u);
    EXPECT_EQ(long(protocol->Record().nResent + serial->CopiesDropped()), sentAgain);
}

// Every package the printer sends again is counted as sent again, whether the protocol saw the
// copy that went wrong (a bad CRC, a repeat) or the driver forgot it with its buffer (a package
// that began with bytes that begin no package, one whose length field is too large, one with a
// pause inside it): the protocol's count and the driver's make the printer's own.
TEST_F(Download, EveryPackageSentAgainIsCounted) {
    struct Row {
        const char* name;
        std::vector<sim::Fault> faults;  // on package 1 of the MF, each with its value
    };
    auto fault = [](sim::FaultKind kind, long value, int times = 1) {
        sim::Fault f = PackageFault(kind, 1, 1, times);
        f.value = value;
        return f;
    };
    const Row rows[] = {
        {"bad CRC twice", {fault(sim::FaultKind::BadCrc, 0, 2)}},
        {"acknowledgement not heard", {fault(sim::FaultKind::AckNotHeard, 0)}},
        {"package sent twice", {fault(sim::FaultKind::DuplicatePackage, 0)}},
        {"bytes before the package", {fault(sim::FaultKind::GarbageBefore, 20)}},
        {"bytes before it, twice", {fault(sim::FaultKind::GarbageBefore, 20, 2)}},
        {"length field too large", {fault(sim::FaultKind::OversizeLength, 4097)}},
        {"bytes before and length too large",
         {fault(sim::FaultKind::GarbageBefore, 20), fault(sim::FaultKind::OversizeLength, 4097)}},
        {"a pause inside", {fault(sim::FaultKind::PauseInside, 300)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim::PrinterDescription d = Untreated();
        d.faults = row.faults;
        Start(d);
        EXPECT_EQ(protocol->DownloadMF(), 0);
        EXPECT_EQ(File(), Mf());
        long sentAgain = 0;
        for (const sim::TransferRecord& t : printer->transfers())
            sentAgain += t.resends;
        EXPECT_GE(sentAgain, 1);
        EXPECT_EQ(long(protocol->Record().nResent + serial->CopiesDropped()), sentAgain);
    }
}

// The faults are put on the MFD part of a whole-MFD download, a transfer of many packages.
TEST_F(Download, CrcErrorIsRefusedAndRecovered) {
    sim::PrinterDescription d = Untreated();
    d.faults.push_back(PackageFault(sim::FaultKind::BadCrc, 2, 3, 2));  // refused twice, then good
    Start(d);
    EXPECT_EQ(protocol->DownloadMFD(false), 0);
    EXPECT_EQ(File(), MfAndSecondTransfer());
    EXPECT_GE(Controls(0x15), 1);
}

TEST_F(Download, RepeatedPackageIsAcknowledgedAgainAndStoredOnce) {
    // A lost acknowledgement and a package sent twice both bring a package the host already has.
    for (sim::FaultKind kind : {sim::FaultKind::AckNotHeard, sim::FaultKind::DuplicatePackage}) {
        SCOPED_TRACE(int(kind));
        sim::PrinterDescription d = Untreated();
        d.faults.push_back(PackageFault(kind, 2, 3));
        Start(d);
        EXPECT_EQ(protocol->DownloadMFD(false), 0);
        EXPECT_EQ(File(), MfAndSecondTransfer());
        // The repeated package 3 (sequence 3) was acknowledged twice with the same number, 4.
        long acks = 0;
        for (const sim::LogEntry& e : printer->entries(sim::LogEntry::Kind::Control))
            acks += e.transfer == 2 && e.bytes.size() == 5 && e.bytes[1] == 4 && e.bytes[2] == 0x06;
        EXPECT_EQ(acks, 2);
        pc::install(nullptr);
    }
}

TEST_F(Download, SequenceJumpFailsWithoutReplyAndKeepsWhatArrived) {
    sim::PrinterDescription d = Untreated();
    sim::Fault jump = PackageFault(sim::FaultKind::SequenceJump, 2, 3);
    jump.value = 2;  // package 3 goes out numbered 5
    d.faults.push_back(jump);
    Start(d);
    EXPECT_EQ(protocol->DownloadMFD(false), 1);
    ASSERT_EQ(printer->transfers().size(), 2u);
    EXPECT_EQ(printer->transfers()[1].packages, 3);  // 0, 1 and 2; the jump got no reply
    EXPECT_TRUE(ProperPrefix(File(), MfAndSecondTransfer()));
}

TEST_F(Download, SilenceEndsTheTransferAfter180Seconds) {
    sim::PrinterDescription d = Untreated();
    d.faults.push_back(PackageFault(sim::FaultKind::SilentFrom, 2, 4));
    Start(d);
    EXPECT_EQ(protocol->DownloadMFD(false), 1);
    double end = Seconds();
    ASSERT_EQ(printer->transfers().size(), 2u);
    // The file is closed (read whole from disk) and holds the packages that arrived.
    EXPECT_TRUE(ProperPrefix(File(), MfAndSecondTransfer()));
    EXPECT_GT(end, 180.0);
    EXPECT_LT(end, 260.0);
}

TEST_F(Download, SequenceWrapsInsideOneLongTransfer) {
    sim::PrinterDescription d = Untreated();
    d.mfdTotalSize = 4 * 1024 * 1024;
    d.memories.users = {{1, 1, 6000}};
    d.memories.documentsPerDay = 200;
    Start(d);
    EXPECT_EQ(protocol->DownloadMFD(false), 0);
    ASSERT_EQ(printer->transfers().size(), 2u);
    EXPECT_GT(printer->transfers()[1].packages, 256);
    Bytes file = File(), expected = MfAndSecondTransfer();
    ASSERT_EQ(file.size(), expected.size());
    EXPECT_TRUE(file == expected);
}

// The length of the MF as the printer encodes it: one run-length stream over the whole memory.
size_t EncodedMfLength(const sim::Memories& m) {
    Bytes mf(sim::kMfSize);
    m.mf(0, mf.data(), mf.size());
    RLE rle;
    unsigned char out[4096];
    size_t length = 0;
    auto drain = [&] {
        length += rle.outputIndex;
        const WORD state = rle.rleState;
        rle.SetOutput(out, sizeof out);
        rle.rleState = state;
    };
    rle.SetOutput(out, sizeof out);
    for (size_t at = 0; at < mf.size(); at += 256) {
        rle.Compress(mf.data() + at, 256, 65535);
        drain();
    }
    rle.CloseCompression();
    drain();
    return length;
}

TEST_F(Download, ExactMultipleOf4096EndsWithItsEmptyPackage) {
    // Find MF contents whose encoding is a whole number of packages: each added record byte
    // lengthens the encoding by about one byte, so a few corrections land on a multiple.
    sim::PrinterDescription d = Untreated();
    size_t length = 0;
    for (int tries = 0; tries < 64; ++tries) {
        length = EncodedMfLength(sim::Memories(d));
        if (length % 4096 == 0)
            break;
        d.memories.mfContentsSize += std::max<size_t>(1, (4096 - length % 4096) / 2);
    }
    ASSERT_EQ(length % 4096, 0u) << "no MF contents size found";
    Start(d);
    EXPECT_EQ(protocol->DownloadMF(), 0);
    EXPECT_EQ(File(), Mf());
    const std::vector<sim::LogEntry> packages = printer->entries(sim::LogEntry::Kind::Package);
    ASSERT_FALSE(packages.empty());
    EXPECT_EQ(packages.back().size, 0);
    EXPECT_EQ(long(packages.size()), 1 + long(length / 4096) + 1);  // header, full ones, empty one
}

TEST_F(Download, ConnectionTestAnsweredAtTheThirdTry) {
    sim::PrinterDescription d = Untreated();
    d.faults.push_back(UnansweredConnectionTests(2));
    Start(d);
    EXPECT_EQ(protocol->DownloadMF(), 0);
    EXPECT_EQ(File(), Mf());
}

TEST_F(Download, SilentPrinterGivesStatus3AfterAbout20Seconds) {
    sim::PrinterDescription d = Untreated();
    d.faults.push_back(UnansweredConnectionTests(100));
    Start(d);
    EXPECT_EQ(protocol->DownloadMF(), 3);
    EXPECT_GT(Seconds(), 19.0);
    EXPECT_LT(Seconds(), 22.0);
    // The stream was never opened: its name was never taken.
    EXPECT_FALSE(dir.exists("out.mfd"));
}

// A run that begins while the printer still sends the packages of a transfer nobody answers (the
// run before was stopped): the connection test reads those bytes, which are no answer, waits for
// the printer to give the transfer up, and the run then gets its file. A printer that answers the
// test with a refusal has answered: the run ends at once.
TEST_F(Download, ConnectionTestWaitsOutAnInterruptedTransferButNotARefusal) {
    static int busyLines = 0;
    busyLines = 0;
    SetBusyLineHook([] { ++busyLines; });
    Start(Untreated());
    unsigned char lpbyMF[2] = {0x1B, 'b'};
    ASSERT_TRUE(protocol->SendCommand(lpbyMF, 2));
    const double dStart = Seconds();
    EXPECT_EQ(protocol->DownloadMF(), 0);
    SetBusyLineHook(nullptr);
    EXPECT_EQ(File(), Mf());
    EXPECT_EQ(busyLines, 1);
    ASSERT_EQ(printer->transfers().size(), 2u);
    EXPECT_EQ(printer->transfers()[0].end, sim::TransferRecord::End::GaveUp);
    // Ten sends of package 0 a second apart, then the quiet of 1.5 s, then the MF itself.
    EXPECT_GT(Seconds() - dStart, 14.0);
    EXPECT_LT(Seconds() - dStart, 40.0);

    sim::PrinterDescription refusing = Untreated();
    sim::Fault f;
    f.kind = sim::FaultKind::RefuseCommand;
    f.command = sim::Command::ConnectionTest;
    f.anyCommand = false;
    f.times = 100;
    refusing.faults.push_back(f);
    Start(refusing);
    EXPECT_EQ(protocol->DownloadMF(), 3);
    EXPECT_LT(Seconds(), 0.5);
    EXPECT_EQ(protocol->Record().nFailure, SDownloadRecord::kRefused);
    EXPECT_EQ(printer->entries(sim::LogEntry::Kind::Frame).size(), 1u);
}

TEST_F(Download, FullDiskEndsTheDownloadAsFailed) {
    // The child may write 5 MiB; the physical MFD of an 8 MiB memory does not fit.
    sim::PrinterDescription d = Untreated();
    d.mfdTotalSize = 8 * 1024 * 1024;
    EXPECT_EXIT(
        {
            LimitFilesTo5MiB();
            Start(d);
            _exit(protocol->DownloadMFD(true));
        },
        ::testing::ExitedWithCode(1), "");
}

// The program as a user runs it: TAVRIN_COM1=sim.
TEST(Program, MfDownloadFromTheSimulatedPrinter) {
    test::TempDir dir;
    test::RunResult r = test::RunBinary(TAVRIN_BINARY, {"COM1", "out.mf", "3"}, dir.path(), {{1, "sim"}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("TAVRIN.RET"), "0");
    EXPECT_EQ(dir.read("out.mf").size(), 524288u);
}

// Type 0 is the whole MFD as used (ESC 'a' 'F'), not the physical one, which on this printer is
// far longer: behind the MF the file holds exactly that stretch.
TEST(Program, TypeZeroDownloadsTheUsedMfdNotThePhysicalOne) {
    test::TempDir dir;
    test::RunResult r = test::RunBinary(TAVRIN_BINARY, {"COM1", "out.mfd", "0"}, dir.path(), {{1, "sim"}});
    EXPECT_EQ(r.code, 0);
    const sim::Memories memories(sim::defaultPrinter());
    ASSERT_LT(memories.wholeSelection().rawLength(), memories.physicalSelection().rawLength());
    const Bytes whole = memories.bytes(memories.wholeSelection());
    const std::string text = dir.read("out.mfd");
    const Bytes file(text.begin(), text.end());
    ASSERT_EQ(file.size(), sim::kMfSize + whole.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), file.begin() + sim::kMfSize));
}

// The range types bring what the command line asked for, each argument in its place: behind the
// MF the file holds the printer's stretch for those COOs of that user, or for those dates.
TEST(Program, RangeDownloadsBringTheRequestedStretch) {
    const std::string json =
        "{\"model\": \"TEST MODEL\", \"firmware_defect\": false, \"memories\": {\"users\": "
        "[{\"user\": 1, \"first_coo\": 1, \"documents\": 100}, {\"user\": 2, \"first_coo\": 1, "
        "\"documents\": 100}], \"documents_per_day\": 20, \"start\": \"2025-12-22 08:00:00\"}}";
    sim::PrinterDescription description;
    std::string error;
    ASSERT_TRUE(sim::parseDescription(json, description, error)) << error;
    const sim::Memories memories(description);
    const struct {
        std::vector<std::string> args;
        sim::Selection selection;
    } cases[] = {
        {{"2", "10", "30", "2"}, memories.cooSelection(2, 10, 30)},
        {{"1", "231225", "261225"}, memories.dateSelection({23, 12, 2025}, {26, 12, 2025}, false)},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        dir.write("printer.json", json);
        std::vector<std::string> args = {"COM1", "out.mfd"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test::RunResult r =
            test::RunBinary(TAVRIN_BINARY, args, dir.path(), {{1, "sim:" + dir.file("printer.json")}});
        EXPECT_EQ(r.code, 0) << c.args[0];
        const Bytes part = memories.bytes(c.selection);
        const std::string text = dir.read("out.mfd");
        const Bytes file(text.begin(), text.end());
        ASSERT_EQ(file.size(), sim::kMfSize + part.size()) << c.args[0];
        EXPECT_TRUE(std::equal(part.begin(), part.end(), file.begin() + sim::kMfSize)) << c.args[0];
    }
}

TEST(Program, FullDiskIsNeverReportedAsSuccess) {
    test::TempDir dir;
    // About 6 MiB of documents: the whole MFD does not fit behind the MF.
    dir.write("big.json",
              "{\"model\": \"TEST MODEL\", \"mfd_total_size\": 8388608, \"memories\": "
              "{\"users\": [{\"user\": 1, \"first_coo\": 1, \"documents\": 12000}], "
              "\"documents_per_day\": 200}}");
    pid_t pid = fork();
    if (pid == 0) {
        LimitFilesTo5MiB();
        test::RunResult r = test::RunBinary(TAVRIN_BINARY, {"COM1", "out.mfd", "0"}, dir.path(),
                                            {{1, "sim:" + dir.file("big.json")}});
        _exit(r.code == 0 ? 100 : r.code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 100);
    EXPECT_NE(dir.read("TAVRIN.RET"), "0");
}

}  // namespace
