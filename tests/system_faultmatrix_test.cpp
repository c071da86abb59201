// The fault matrix: downloads from the simulated printer on the virtual clock, each run with one
// fault chosen by its seed (kind, transfer, package, size), and a verdict per run.
//   recoverable   CRC errors, lost acknowledgements, repeated packages, garbage between
//                 packages, length fields above 4096, gaps over 100 ms inside a package, line
//                 noise at the wrong speed: status 0 and a file byte for byte the truth;
//   unrecoverable silence, sequence jumps, refused commands, a printer that stops answering
//                 queries: a non-zero status and a file that is a prefix of the truth (or none).
// A status 0 with any other file is a false success; there must be none. The counts are printed
// at the end (runs, faults injected, files exact, failures reported, false successes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/pc/machine.h"
#include "protocol/dwprot.h"
#include "serial/dsi.h"
#include "sim/printer_line.h"
#include "stream/dosoutputstream.h"
#include "support/temp_dir.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The printer's line with bursts of noise on the way to the PC while it receives data at 115200
// baud: bytes sent at 9600 and read at 115200 arrive as 0x00 or 0xFF, one every 87 us. (Noise
// on a command answer fails that command: the protocol never repeats a download command.)
class NoisyLine : public pc::Line {
  public:
    explicit NoisyLine(std::unique_ptr<sim::PrinterLine> inner) : m_inner(std::move(inner)) {}
    sim::Printer& printer() { return m_inner->printer(); }
    void addBurst(pc::Micros at, int bytes, unsigned char value) {
        for (int i = 0; i < bytes; ++i)
            m_noise.push_back({value, at + pc::Micros(87) * pc::Micros(i + 1)});
    }

    // Noise bytes that reached the PC.
    long delivered() const { return m_delivered; }

    void configure(const pc::LineSettings& s, pc::Micros now) override {
        m_baud = s.baud;
        m_inner->configure(s, now);
    }
    void transmit(unsigned char byte, pc::Micros now) override { m_inner->transmit(byte, now); }
    bool receive(pc::Micros now, unsigned char& byte, pc::Micros& arrival) override {
        if (!m_held && m_inner->receive(now, m_heldByte, m_heldAt))
            m_held = true;
        while (m_baud != 115200 && !m_noise.empty() && m_noise.front().at <= now)
            m_noise.pop_front();
        const bool noise = !m_noise.empty() && m_noise.front().at <= now;
        if (noise && (!m_held || m_noise.front().at < m_heldAt)) {
            byte = m_noise.front().byte;
            arrival = m_noise.front().at;
            m_noise.pop_front();
            ++m_delivered;
            return true;
        }
        if (!m_held)
            return false;
        byte = m_heldByte;
        arrival = m_heldAt;
        m_held = false;
        return true;
    }
    pc::Micros nextEvent(pc::Micros now) override {
        pc::Micros next = m_inner->nextEvent(now);
        if (!m_noise.empty() && m_noise.front().at > now)
            next = std::min(next, m_noise.front().at);
        return next;
    }
    std::string name() const override { return "noisy sim"; }

  private:
    struct Timed {
        unsigned char byte;
        pc::Micros at;
    };
    std::unique_ptr<sim::PrinterLine> m_inner;
    std::deque<Timed> m_noise;
    bool m_held = false;
    unsigned char m_heldByte = 0;
    pc::Micros m_heldAt = 0;
    unsigned long m_baud = 9600;
    long m_delivered = 0;
};

// A small untreated printer: an MFD of 90 documents (about ten packages) behind the MF.
sim::PrinterDescription SmallPrinter() {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.model = "TEST MODEL";
    d.firmwareDefect = false;
    d.memories.users = {{1, 1, 90}};
    d.memories.minSectorsPerDocument = 2;
    d.memories.maxSectorsPerDocument = 9;
    return d;
}

enum class Operation { MF, WholeMFD };

struct Outcome {
    int status = -1;
    Bytes file;
    bool fileExists = false;
    long faultsInjected = 0;     // log entries the faults spoilt, and packages sent again
    std::vector<long> packages;  // packages acknowledged per transfer
};

// One download with the given faults and noise bursts (at, bytes) on a fresh machine.
Outcome Download(Operation op, const std::vector<sim::Fault>& faults,
                 const std::vector<std::pair<pc::Micros, int>>& noise = {}) {
    test::TempDir dir;
    sim::PrinterDescription d = SmallPrinter();
    d.faults = faults;
    auto noisy = std::make_unique<NoisyLine>(std::make_unique<sim::PrinterLine>(d));
    NoisyLine& line = *noisy;
    for (const auto& burst : noise)
        line.addBurst(burst.first, burst.second, burst.second % 2 ? 0xFF : 0x00);
    pc::Machine machine(pc::ClockKind::Virtual);
    machine.attach(1, std::move(noisy));
    pc::install(&machine);
    Outcome run;
    {
        CDosOutputStream stream(dir.file("out").c_str());
        char com[] = "COM1";
        CDosSerialInterface serial(com);
        CDwProtocol protocol(&serial, &stream, false);
        run.status = op == Operation::MF ? protocol.DownloadMF() : protocol.DownloadMFD(false);
    }
    pc::install(nullptr);
    sim::Printer& printer = line.printer();
    for (const sim::LogEntry& e : printer.log())
        run.faultsInjected += e.verdict.find("fault") != std::string::npos;
    for (const sim::TransferRecord& t : printer.transfers()) {
        run.faultsInjected += t.resends;
        run.packages.push_back(t.packages);
    }
    run.faultsInjected += line.delivered() > 0;
    run.fileExists = dir.exists("out");
    const std::string s = dir.read("out");
    run.file.assign(s.begin(), s.end());
    return run;
}

Bytes Truth(Operation op) {
    sim::Memories m(SmallPrinter());
    Bytes truth = m.bytes(m.mfSelection());
    if (op == Operation::WholeMFD) {
        Bytes whole = m.bytes(m.wholeSelection());
        truth.insert(truth.end(), whole.begin(), whole.end());
    }
    return truth;
}

sim::Fault PackageFault(sim::FaultKind kind, int transfer, long package) {
    sim::Fault f;
    f.kind = kind;
    f.transfer = transfer;
    f.package = package;
    return f;
}

sim::Fault CommandFault(sim::FaultKind kind, sim::Command command, int times) {
    sim::Fault f;
    f.kind = kind;
    f.command = command;
    f.anyCommand = false;
    f.times = times;
    return f;
}

struct Counts {
    long runs = 0, faults = 0, exact = 0, failures = 0, falseSuccesses = 0;
};

TEST(FaultMatrix, RecoverableFaultsGiveTheExactFileAndOthersAReportedFailure) {
    const Bytes truth[2] = {Truth(Operation::MF), Truth(Operation::WholeMFD)};
    // Packages per transfer on a clean line, so that faults land on packages that exist.
    const Outcome clean = Download(Operation::WholeMFD, {});
    ASSERT_EQ(clean.status, 0);
    ASSERT_EQ(clean.file, truth[1]);
    ASSERT_EQ(clean.packages.size(), 2u);
    ASSERT_GE(clean.packages[1], 5);

    Counts recoverable, unrecoverable;
    const int kSeeds = 240;
    for (int seed = 1; seed <= kSeeds; ++seed) {
        std::mt19937 rng(static_cast<unsigned>(seed));
        auto pick = [&rng](long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng); };
        const Operation op = pick(0, 2) == 0 ? Operation::MF : Operation::WholeMFD;
        const int transfer = op == Operation::MF ? 1 : int(pick(1, 2));
        const long package = pick(0, clean.packages[transfer - 1] - 1);
        std::vector<sim::Fault> faults;
        std::vector<std::pair<pc::Micros, int>> noise;
        bool recoverableRun = true;
        std::string what;
        const long kind = pick(0, 11);
        if (kind < 8) {
            // One package fault: its kind, whether the download must survive it, and the range of
            // its size (times for the first three, the fault's value for the others).
            struct PackageCase {
                sim::FaultKind kind;
                const char* name;
                bool recoverable;
                long lo, hi;
            };
            static const PackageCase kPackageCases[] = {
                {sim::FaultKind::BadCrc, "bad_crc", true, 1, 3},
                {sim::FaultKind::AckNotHeard, "ack_not_heard", true, 1, 3},
                {sim::FaultKind::DuplicatePackage, "duplicate_package", true, 1, 1},
                {sim::FaultKind::GarbageBefore, "garbage_before", true, 1, 40},
                {sim::FaultKind::OversizeLength, "oversize_length", true, 4097, 65535},
                {sim::FaultKind::PauseInside, "pause_inside", true, 101, 900},
                {sim::FaultKind::SilentFrom, "silent_from", false, 0, 0},
                // By 255 it would look like a repeat of the package before.
                {sim::FaultKind::SequenceJump, "sequence_jump", false, 2, 254},
            };
            const PackageCase& row = kPackageCases[kind];
            sim::Fault f = PackageFault(row.kind, transfer, package);
            if (kind < 3)
                f.times = int(pick(row.lo, row.hi));
            else
                f.value = pick(row.lo, row.hi);
            f.offset = pick(1, 40);  // where a pause_inside falls
            faults.push_back(f);
            recoverableRun = row.recoverable;
            what = row.name;
        }
        switch (kind) {
            case 8:
                // Bursts of noise anywhere in the first 12 s, the transfers included.
                for (int n = int(pick(1, 4)); n > 0; --n)
                    noise.push_back({pc::Micros(pick(1, 12000)) * 1000, int(pick(1, 30))});
                what = "noise";
                break;
            case 9:
                faults.push_back(CommandFault(sim::FaultKind::RefuseCommand,
                                              transfer == 1 ? sim::Command::Mf : sim::Command::MfdWhole, 1));
                recoverableRun = false;
                what = "refuse_command";
                break;
            case 10: {
                // A printer that stops answering queries (or the connection test, for the MF).
                static const sim::Command kQueries[] = {sim::Command::SerialNumber,
                                                        sim::Command::MfdSerialNumber,
                                                        sim::Command::SbVersion, sim::Command::Model};
                const sim::Command q =
                    op == Operation::MF ? sim::Command::ConnectionTest : kQueries[pick(0, 3)];
                faults.push_back(CommandFault(pick(0, 1) && q != sim::Command::ConnectionTest
                                                  ? sim::FaultKind::QueryNak
                                                  : sim::FaultKind::Unanswered,
                                              q, 100));
                recoverableRun = false;
                what = "queries_unanswered";
                break;
            }
            case 11: {
                // Two recoverable faults in one run.
                sim::Fault a = PackageFault(sim::FaultKind::BadCrc, transfer, package);
                sim::Fault b = PackageFault(sim::FaultKind::AckNotHeard, transfer,
                                            (package + 1) % clean.packages[transfer - 1]);
                faults.push_back(a);
                faults.push_back(b);
                what = "bad_crc+ack_not_heard";
                break;
            }
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + what + ", transfer " + std::to_string(transfer) +
                     ", package " + std::to_string(package));
        const Outcome run = Download(op, faults, noise);
        const Bytes& t = truth[op == Operation::MF ? 0 : 1];
        Counts& c = recoverableRun ? recoverable : unrecoverable;
        ++c.runs;
        c.faults += run.faultsInjected;
        const bool exact = run.fileExists && run.file == t;
        c.exact += exact;
        c.failures += run.status != 0;
        if (run.status == 0 && !exact)
            ++c.falseSuccesses;
        if (recoverableRun) {
            EXPECT_EQ(run.status, 0);
            EXPECT_TRUE(exact);
        } else {
            EXPECT_NE(run.status, 0);
            EXPECT_LE(run.file.size(), t.size());
            EXPECT_TRUE(std::equal(run.file.begin(), run.file.end(), t.begin()));
        }
        if (what != "noise") {
            EXPECT_GT(run.faultsInjected, 0);
        }
    }
    EXPECT_EQ(recoverable.falseSuccesses + unrecoverable.falseSuccesses, 0);
    for (const auto& row :
         {std::make_pair("recoverable", recoverable), std::make_pair("unrecoverable", unrecoverable)})
        std::printf(
            "fault matrix, %s: %ld runs, %ld faults injected, %ld files exact, %ld failures reported, "
            "%ld false successes\n",
            row.first, row.second.runs, row.second.faults, row.second.exact, row.second.failures,
            row.second.falseSuccesses);
}

}  // namespace
