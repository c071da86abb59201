// The simulated printer's package sender: packages decode back to the selection, resends after a
// refusal and after silence, the sequence wrap, strictness about control packages, and each named
// fault as it shows on the wire.
#include <gtest/gtest.h>

#include "sim/printer.h"
#include "support/sim_host.h"

namespace {

using simtest::CoreHost;
using simtest::Reply;

// Drives the simulated printer with a scripted host and judges each transfer from both ends: what
// the host received, and what the printer logged and recorded. A test builds a description with
// withFaults(), gives the printer to a host, and downloads with a reply function that may refuse a
// package or stay silent. The received data is then compared with the printer's own memory for
// that selection, and sendsOf() shows how often a package went out. Times are in microseconds of
// the host's own clock, which advances as the host runs.
std::vector<unsigned char> esc(const std::string& rest) {
    // The escape is a literal of its own: in "\x1bd" the d would be read as one more hexadecimal
    // digit.
    return simtest::bytesOf("\x1b" + rest);
}

sim::PrinterDescription withFaults(std::vector<sim::Fault> faults, std::uint32_t sbSize = 20000) {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.sbSize = sbSize;  // random bytes: 20000 raw bytes make package 0 and five data packages
    d.faults = std::move(faults);
    return d;
}

// package counts from 0 within a transfer, and times is how many sends of it are hit. What value
// means depends on the kind: garbage bytes, a false length, milliseconds of pause or the size of a
// sequence jump.
sim::Fault packageFault(sim::FaultKind kind, long package, int times = 1, long value = 0) {
    sim::Fault f;
    f.kind = kind;
    f.package = package;
    f.times = times;
    f.value = value;
    return f;
}

// Selects by the package's place in the transfer, not by the sequence number on the wire, which a
// fault can change. More than one entry means the package was sent again. Entries of all transfers
// are taken, so the callers look at one transfer.
std::vector<sim::LogEntry> sendsOf(const sim::Printer& p, long package) {
    std::vector<sim::LogEntry> out;
    for (const sim::LogEntry& e : p.entries(sim::LogEntry::Kind::Package)) {
        if (e.package == package) {
            out.push_back(e);
        }
    }
    return out;
}

TEST(SimPackages, TransfersDecodeBackToTheSelectedBytes) {
    sim::Printer printer(withFaults({}));
    CoreHost host(printer);
    // The commands run one after another on one printer, so each transfer must also leave it ready
    // for the next command.
    for (const char* command : {"b", "d", "aF", "a"}) {
        SCOPED_TRACE(command);
        const simtest::DownloadResult r = host.download(esc(command));
        ASSERT_TRUE(r.complete);
        ASSERT_EQ(printer.transfers().back().end, sim::TransferRecord::End::Completed);
        EXPECT_TRUE(r.data == printer.memories().bytes(printer.transfers().back().selection));
        // The last package is left out, being the short one that ends the transfer. Writing i + 1
        // < size() keeps an empty list from wrapping below zero.
        for (std::size_t i = 0; i + 1 < r.packages.size(); ++i) {
            EXPECT_EQ(r.packages[i].size, 4096u);
            // Compared without wrapping, which holds while these selections need no more than 256
            // packages.
            EXPECT_EQ(r.packages[i].sequence, int(i));
        }
        EXPECT_LT(r.packages.back().size, 4096u);
    }
    EXPECT_EQ(printer.hostErrors(), 0u);
}

TEST(SimPackages, AnEncodingOfExactlyN4096BytesEndsWithAnEmptyPackage) {
    sim::PrinterDescription d = sim::defaultPrinter();
    // Search the SB sizes for one whose encoding is exactly 4096 bytes: the SB is random, so its
    // encoding grows by about one byte per raw byte and some size in the range meets it.
    for (std::uint32_t size = 4000; size < 4200; ++size) {
        d.sbSize = size;
        sim::Printer p(d);
        CoreHost h(p);
        const simtest::DownloadResult r = h.download(esc("d"));
        ASSERT_TRUE(r.complete);
        ASSERT_EQ(r.data.size(), size);
        // An empty last package means the data before it ended exactly on a package boundary.
        // Without it the host could not tell that a full package was the last one.
        if (r.packages.back().size == 0) {
            EXPECT_EQ(r.packages[r.packages.size() - 2].size, 4096u);
            return;
        }
    }
    FAIL() << "no SB size gave an encoding of exactly 4096 bytes";
}

TEST(SimPackages, ARefusedPackageIsSentAgain) {
    sim::Printer printer(withFaults({}));
    CoreHost host(printer);
    // seen counts the copies of a sequence number from 1, so the first copy of package 2 is
    // refused and the second accepted.
    const simtest::DownloadResult r = host.download(esc("d"), [](const simtest::Received& p, int seen) {
        return p.sequence == 2 && seen == 1 ? Reply::Nak : Reply::Ack;
    });
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.data == printer.memories().bytes(printer.memories().sbSelection()));
    const std::vector<sim::LogEntry> sends = sendsOf(printer, 2);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_TRUE(sends[1].resend);
    EXPECT_EQ(printer.hostErrors(), 0u);
}

// The host took the first copy of package 2 but its acknowledgement was not heard; the resend
// reaches it spoilt, and its refusal names package 2 itself, the last package it accepted.
TEST(SimPackages, ARefusalOfAResentPackageMayNameThatPackage) {
    sim::Printer printer(withFaults({packageFault(sim::FaultKind::AckNotHeard, 2)}));
    CoreHost host(printer);
    const simtest::DownloadResult r = host.download(esc("d"), [](const simtest::Received& p, int seen) {
        return p.sequence == 2 && seen == 2 ? Reply::Nak : Reply::Ack;
    });
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.data == printer.memories().bytes(printer.memories().sbSelection()));
    const std::vector<sim::LogEntry> sends = sendsOf(printer, 2);
    ASSERT_EQ(sends.size(), 3u);
    // One full package time plus a tenth of a second, well under the second of silence that would
    // otherwise bring the package back.
    EXPECT_LT(sends[2].time - sends[1].time, 356077u + 100000u) << "sent again at the refusal";
    EXPECT_EQ(printer.hostErrors(), 0u);
}

TEST(SimPackages, SilenceGetsThePackageAgainAfterTheResendTime) {
    sim::Printer printer(withFaults({}));
    CoreHost host(printer);
    const simtest::DownloadResult r = host.download(esc("d"), [](const simtest::Received& p, int seen) {
        // Two copies go unanswered and the third is acknowledged, which makes three sends.
        return p.sequence == 1 && seen <= 2 ? Reply::Silent : Reply::Ack;
    });
    ASSERT_TRUE(r.complete);
    const std::vector<sim::LogEntry> sends = sendsOf(printer, 1);
    ASSERT_EQ(sends.size(), 3u);
    // A full package takes 4102 character times at 115200 (356076.4 us); then one second of silence.
    const sim::Micros spacing = sends[1].time - sends[0].time;
    EXPECT_GE(spacing, 356076u + 1000000u);
    // Allows 10 ms beyond the package time and the second of silence.
    EXPECT_LT(spacing, 356077u + 1010000u);
    EXPECT_TRUE(r.data == printer.memories().bytes(printer.memories().sbSelection()));
}

TEST(SimPackages, AfterTheLastTryTheTransferIsGivenUpAndCommandsWork) {
    sim::PrinterDescription d = withFaults({});
    d.timing.tries = 3;
    sim::Printer printer(d);
    CoreHost host(printer);
    const simtest::DownloadResult r = host.download(
        esc("d"),
        [](const simtest::Received& p, int) { return p.sequence == 1 ? Reply::Silent : Reply::Ack; },
        10000000);
    EXPECT_FALSE(r.complete);
    // The first send counts as a try, so three tries are three sends and not three repeats.
    EXPECT_EQ(sendsOf(printer, 1).size(), 3u);
    EXPECT_EQ(printer.transfers().back().end, sim::TransferRecord::End::GaveUp);
    EXPECT_TRUE(printer.idle());
    // Giving up also takes the printer back to the command speed; the connection test below could
    // not be answered at 115200.
    EXPECT_EQ(printer.baud(), 9600u);
    EXPECT_EQ(host.command(esc("\x13")), (std::vector<unsigned char>{0x06, 0x00, 0x00}));
}

TEST(SimPackages, SequenceNumbersWrapAfter255) {
    // The encoding is about as long as the raw data, so 1100000 bytes make some 268 packages,
    // enough to pass 255.
    sim::Printer printer(withFaults({}, 1100000));
    CoreHost host(printer);
    const simtest::DownloadResult r = host.download(esc("d"));
    ASSERT_TRUE(r.complete);
    // Also guards the indexes 255 to 257 read below.
    ASSERT_GT(r.packages.size(), 260u);
    EXPECT_EQ(r.packages[255].sequence, 255);
    EXPECT_EQ(r.packages[256].sequence, 0);
    EXPECT_EQ(r.packages[257].sequence, 1);
    EXPECT_TRUE(r.data == printer.memories().bytes(printer.memories().sbSelection()));
    EXPECT_EQ(printer.hostErrors(), 0u);
}

// Control packages that are wrong are noticed, logged and not heard.
TEST(SimPackages, WrongControlPackagesAreNoticed) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    // An acknowledgement names the next package wanted, so 2 is right after package 1. With one
    // bit changed, the CRC is all that is wrong with it.
    std::vector<unsigned char> badCrc = simtest::control(2, 0x06);
    badCrc[4] ^= 0x01;
    const std::vector<Case> cases = {
        {"acknowledgement with the wrong sequence", simtest::control(5, 0x06)},
        {"refusal with the wrong sequence", simtest::control(7, 0x15)},
        {"bad CRC", badCrc},
        {"unknown control command", simtest::control(2, 0x41)},
        {"a stray byte", {0x55}},
    };
    // A full package at 115200 with each character rounded up to 87 us, plus 1 ms to spare: 357874
    // us.
    const sim::Micros package = 4102 * 87 + 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Printer printer(withFaults({}));
        CoreHost host(printer);
        // The 20 ms take in the command's answer. The next wait covers the 200 ms pause before
        // package 0 and then the package.
        host.command(esc("d"), 20000);
        host.runUntil(host.now + 200000 + package);  // package 0 is in
        host.send(simtest::control(1, 0x06), 87);
        host.runUntil(host.now + package);  // and package 1
        host.send(c.bytes, 87);
        // Long enough to show a reaction, but short of the one second after which silence alone
        // would send package 1 again. A second copy could therefore only mean that the bytes were
        // taken for a refusal.
        host.runUntil(host.now + 300000);
        EXPECT_EQ(printer.hostErrors(), 1u);
        EXPECT_EQ(sendsOf(printer, 1).size(), 1u) << "not taken for a refusal";
        EXPECT_EQ(sendsOf(printer, 2).size(), 0u) << "not taken for an acknowledgement";
        // The right acknowledgement still counts, so the wrong one has not upset the transfer.
        host.send(simtest::control(2, 0x06), 87);
        host.runUntil(host.now + 10000);
        EXPECT_EQ(sendsOf(printer, 2).size(), 1u);
    }
}

// Each package fault as it shows on the wire, on package 2 of the SB transfer.
TEST(SimPackageFaults, EachFaultShowsOnTheWire) {
    using K = sim::FaultKind;
    // check gets the printer as well as the download, because some faults show in the log and
    // others in what the host received.
    struct Case {
        const char* name;
        sim::Fault fault;
        std::function<void(const sim::Printer&, const simtest::DownloadResult&)> check;
    };
    const std::vector<Case> cases = {
        {"bad_crc twice", packageFault(K::BadCrc, 2, 2),
         [](const sim::Printer& p, const simtest::DownloadResult& r) {
             // One entry for each copy in order of arrival: two spoilt ones, as times is 2, then
             // the good one.
             std::vector<bool> crcs;
             for (const simtest::Received& x : r.packages) {
                 if (x.sequence == 2) {
                     crcs.push_back(x.crcOk);
                 }
             }
             EXPECT_EQ(crcs, (std::vector<bool>{false, false, true}));
             EXPECT_TRUE(r.complete);
             EXPECT_EQ(p.hostErrors(), 0u);
         }},
        {"ack_not_heard", packageFault(K::AckNotHeard, 2),
         [](const sim::Printer& p, const simtest::DownloadResult& r) {
             // The host took the first copy, but the printer did not hear it and sent again.
             EXPECT_EQ(sendsOf(p, 2).size(), 2u);
             EXPECT_TRUE(r.complete);
             EXPECT_TRUE(r.data == p.memories().bytes(p.memories().sbSelection()))
                 << "the repeat is not stored";
         }},
        {"duplicate_package", packageFault(K::DuplicatePackage, 2),
         [](const sim::Printer& p, const simtest::DownloadResult& r) {
             // Stops here if there is no second send, since the next line reads it.
             ASSERT_EQ(sendsOf(p, 2).size(), 2u);
             EXPECT_TRUE(sendsOf(p, 2)[1].resend);
             EXPECT_TRUE(r.data == p.memories().bytes(p.memories().sbSelection()));
             EXPECT_EQ(p.hostErrors(), 0u);
         }},
        {"garbage_before", packageFault(K::GarbageBefore, 2, 1, 5),
         [](const sim::Printer& p, const simtest::DownloadResult& r) {
             EXPECT_GE(r.discarded, 5);
             EXPECT_TRUE(r.complete);
             EXPECT_EQ(sendsOf(p, 2).size(), 1u) << "this host skips the garbage and takes the package";
         }},
        {"oversize_length", packageFault(K::OversizeLength, 2, 1, 4097),
         [](const sim::Printer& p, const simtest::DownloadResult& r) {
             // 4097 is one more than a package may carry, so the host gives no answer and waits
             // for the repeat.
             EXPECT_EQ(sendsOf(p, 2).size(), 2u) << "dropped unanswered, so sent again after silence";
             EXPECT_TRUE(r.complete);
         }},
        {"pause_inside", packageFault(K::PauseInside, 2, 1, 150),
         [](const sim::Printer& p, const simtest::DownloadResult& r) {
             // The gap of 150 ms makes the host drop the part it already had.
             EXPECT_GT(r.discarded, 0);
             EXPECT_EQ(sendsOf(p, 2).size(), 2u);
             EXPECT_TRUE(r.complete);
         }},
        {"sequence_jump", packageFault(K::SequenceJump, 2, 1, 2),
         [](const sim::Printer& p, const simtest::DownloadResult& r) {
             ASSERT_GE(r.packages.size(), 3u);
             // Package 2 is sent with 2 + 2 = 4. The host does not accept the jump, so the
             // download stays incomplete.
             EXPECT_EQ(r.packages[2].sequence, 4);
             EXPECT_FALSE(r.complete);
             // The log still files it as package 2; just the number on the wire has moved.
             EXPECT_EQ(sendsOf(p, 2)[0].sequence, 4);
         }},
        {"silent_from", packageFault(K::SilentFrom, 2),
         [](const sim::Printer& p, const simtest::DownloadResult& r) {
             // Packages 0 and 1 arrive, then the printer falls silent and ends the transfer
             // itself.
             EXPECT_EQ(r.packages.size(), 2u);
             EXPECT_EQ(p.transfers().back().end, sim::TransferRecord::End::Silenced);
             EXPECT_TRUE(p.idle());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh printer for each case, so faults used up and errors counted do not carry over.
        sim::Printer printer(withFaults({c.fault}));
        CoreHost host(printer);
        const simtest::DownloadResult r = host.download(esc("d"), nullptr, 5000000);
        c.check(printer, r);
    }
}

TEST(SimPackageFaults, AFaultNamesOneTransfer) {
    sim::Fault f = packageFault(sim::FaultKind::BadCrc, 1);
    // Transfers are counted from 1 across all commands, so this is the first of the two "d"
    // downloads and not the second.
    f.transfer = 2;
    sim::Printer printer(withFaults({f}));
    CoreHost host(printer);
    host.download(esc("b"));
    host.download(esc("d"));
    host.download(esc("d"));
    std::vector<int> sendsPerTransfer(4, 0);
    for (const sim::LogEntry& e : printer.entries(sim::LogEntry::Kind::Package)) {
        if (e.package == 1) {
            ++sendsPerTransfer[e.transfer];
        }
    }
    // Index 0 is unused. Package 1 went out once in transfers 1 and 3, and twice in transfer 2,
    // where the spoilt copy was refused.
    EXPECT_EQ(sendsPerTransfer, (std::vector<int>{0, 1, 2, 1}));
}

TEST(SimCommandFaults, EachFaultShowsInTheAnswer) {
    using K = sim::FaultKind;
    // With anyCommand off, the fault waits for the named command. occurrence says which use of it
    // is hit first, counting from 1, and times how many uses in a row.
    auto fault = [](K kind, sim::Command command, int occurrence, int times, long value = 0,
                    long offset = 0) {
        sim::Fault f;
        f.kind = kind;
        f.command = command;
        f.anyCommand = false;
        f.occurrence = occurrence;
        f.times = times;
        f.value = value;
        f.offset = offset;
        return f;
    };
    const std::vector<unsigned char> ack{0x06, 0x00, 0x00};
    {
        SCOPED_TRACE("connection test unanswered twice");
        sim::Printer printer(withFaults({fault(K::Unanswered, sim::Command::ConnectionTest, 1, 2)}));
        CoreHost host(printer);
        EXPECT_TRUE(host.command(esc("\x13"), 3000000).empty());
        EXPECT_TRUE(host.command(esc("\x13"), 3000000).empty());
        EXPECT_EQ(host.command(esc("\x13")), ack);
    }
    // A fault built in code keeps the default byte index (-1): late from the first byte as well.
    for (long offset : {0L, sim::Fault{}.offset}) {
        SCOPED_TRACE("late answer, byte " + std::to_string(offset));
        sim::Printer printer(
            withFaults({fault(K::LateAnswer, sim::Command::SerialNumber, 1, 1, 3500, offset)}));
        CoreHost host(printer);
        host.send(simtest::frame(esc("#(")));
        // The answer is due after 3.5 s, so 3.4 s pass in silence. The next 0.2 s include that
        // moment and leave room for 23 bytes, about 24 ms at 9600.
        EXPECT_TRUE(host.runUntil(host.now + 3400000).empty());
        EXPECT_EQ(host.runUntil(host.now + 200000).size(), 23u);
    }
    {
        SCOPED_TRACE("command refused");
        sim::Printer printer(withFaults({fault(K::RefuseCommand, sim::Command::MfdWhole, 2, 1)}));
        CoreHost host(printer);
        EXPECT_TRUE(host.download(esc("aF")).complete);
        // The last byte is 1 where an accepted command has 0. The command before and the one after
        // succeed, because the fault hits the second use alone.
        EXPECT_EQ(host.command(esc("aF")), (std::vector<unsigned char>{0x06, 0x00, 0x01}));
        EXPECT_TRUE(printer.idle());
        EXPECT_TRUE(host.download(esc("aF")).complete);
    }
    {
        SCOPED_TRACE("query answered with NAK");
        sim::Printer printer(withFaults({fault(K::QueryNak, sim::Command::Model, 1, 1)}));
        CoreHost host(printer);
        const std::vector<unsigned char> model = host.command(esc("#<"));
        // The answer keeps its full length; it is the first byte that turns from 0x06 to 0x15.
        ASSERT_EQ(model.size(), 45u);
        EXPECT_EQ(model[0], 0x15);
        EXPECT_EQ(host.command(esc("#<"))[0], 0x06);
    }
}

}  // namespace
