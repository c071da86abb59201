// The simulated printer's transfers (printer.h): package production with the run-length encoder,
// sending, and the control packages that acknowledge them.
#include "sim/printer_transfer.h"

#include <algorithm>

#include "codec/crc.h"

namespace sim {

// Runs a transfer from the accepted command to its summary, one package at a time. Starting it
// creates a lasting record and a working state, builds package 0 and sets the pause before
// sending. Each package sent then waits for a five-byte control package, whose sequence and
// command decide between sending again, moving on and ending. The methods share m_transfer,
// m_state and m_deadline; all but the start need a live m_transfer, and the end destroys it and
// returns the printer to command mode.
void Printer::startTransfer(Command command, const Selection& selection,
                            const std::vector<unsigned char>& payload, Micros answerEnd) {
    TransferRecord r;
    r.number = static_cast<int>(m_transfers.size()) + 1;
    r.command = command;
    r.selection = selection;
    const std::uint64_t raw = selection.rawLength();
    // The defect depends on the raw length, not the encoded one: it must be a nonzero multiple of
    // kPackageData. It is settled here once and acted on when the last package comes up.
    r.defectApplies =
        m_description.hasFirmwareDefect() &&
        (command == Command::MfdWhole || command == Command::MfdByCoo || command == Command::MfdByDate) &&
        raw > 0 && raw % kPackageData == 0;
    m_transfers.push_back(r);

    m_transfer.reset(new Transfer(m_memories, selection));
    // An index, unlike a pointer, stays valid when m_transfers grows.
    m_transfer->record = m_transfers.size() - 1;
    m_transfer->number = r.number;
    m_transfer->started = answerEnd;
    // Package 0 is never stored by the host: the command, the raw length and who sends it.
    std::vector<unsigned char>& h = m_transfer->header;
    h.assign(payload.begin(), payload.end());
    // The payload is cut or zero-filled to exactly 20 bytes, which fixes the offsets after it: raw
    // length at 20 (low byte first), serial number at 28, model at 48, zeros from 68.
    h.resize(20, 0x00);
    for (int i = 0; i < 8; ++i) {
        h.push_back(static_cast<unsigned char>(raw >> (8 * i)));
    }
    padded(h, m_description.serialNumber, 20);
    padded(h, m_description.model, 20);
    h.resize(kPackageData, 0x00);

    m_state = State::SwitchPause;
    m_deadline = answerEnd + Micros(m_description.timing.switchPauseMs) * 1000;
    LogEntry e;
    e.kind = LogEntry::Kind::Event;
    e.time = answerEnd;
    e.transfer = r.number;
    e.verdict = std::string("transfer of ") + commandName(command) + ": " + std::to_string(raw) +
                " raw bytes from " + std::to_string(selection.start) +
                (r.defectApplies ? ", last package to be withheld" : "");
    record(e);
}

void Printer::sendPackage(Micros at, bool resend) {
    Transfer& t = *m_transfer;
    TransferRecord& r = m_transfers[t.record];
    // A resend must not call produce(), which would consume the next encoded bytes; it frames the
    // data in hand again.
    if (!resend) {
        t.produce();
    }
    // This fault covers every package from f->package on, and transfer 0 in it means any transfer.
    // It is checked before the send is counted, so a silenced package does not appear in the
    // totals.
    for (const Fault& f : m_faults) {
        if (f.kind == FaultKind::SilentFrom && t.index >= f.package &&
            (f.transfer == 0 || f.transfer == t.number)) {
            return endTransfer(TransferRecord::End::Silenced,
                               "silent from package " + std::to_string(f.package) + " (fault silent_from)",
                               at);
        }
    }
    if (t.last && r.defectApplies) {
        return endTransfer(TransferRecord::End::Withheld, "last package withheld (firmware defect)", at);
    }
    ++t.tries;
    ++r.sends;
    if (resend)
        ++r.resends;
    std::string faults;
    const std::size_t size = t.data.size();
    // The frame is STX, the low 8 bits of the index, the data size low byte first, the data, then
    // the CRC low byte first. Package 256 therefore goes out with sequence 0, and 4096 bytes of
    // data as size 00 10.
    std::vector<unsigned char> wire{STX, static_cast<unsigned char>(t.index & 0xFF),
                                    static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8)};
    // Sequence and length are altered before the CRC is computed, so the frame stays valid by its
    // CRC and the host has to notice the wrong field itself. The data keeps its real length.
    if (const Fault* f = packageFault(FaultKind::SequenceJump)) {
        wire[1] = static_cast<unsigned char>(wire[1] + f->value);
        faults += " sequence_jump";
    }
    if (const Fault* f = packageFault(FaultKind::OversizeLength)) {
        wire[2] = static_cast<unsigned char>(f->value);
        wire[3] = static_cast<unsigned char>(f->value >> 8);
        faults += " oversize_length";
    }
    wire.insert(wire.end(), t.data.begin(), t.data.end());
    WORD crc = CCRC::CalcCRC16(static_cast<const void*>(wire.data()), static_cast<unsigned int>(wire.size()));
    if (packageFault(FaultKind::BadCrc)) {
        crc = static_cast<WORD>(crc ^ 0x5A5A);
        faults += " bad_crc";
    }
    wire.push_back(static_cast<unsigned char>(crc));
    wire.push_back(static_cast<unsigned char>(crc >> 8));

    Micros earliest = at;
    if (const Fault* f = packageFault(FaultKind::GarbageBefore)) {
        const std::vector<unsigned char> garbage(static_cast<std::size_t>(f->value), 0xAA);
        earliest = queue(garbage.data(), garbage.size(), earliest);
        faults += " garbage_before";
    }
    const Micros first = std::max(earliest, m_txFree);
    Micros end;
    if (const Fault* f = packageFault(FaultKind::PauseInside)) {
        // Without a positive offset the pause falls in the middle: a frame with 4096 data bytes is
        // 4102 long and is cut after 2051. A larger offset is held to the frame's end.
        const std::size_t cut =
            f->offset > 0 ? std::min<std::size_t>(std::size_t(f->offset), wire.size()) : wire.size() / 2;
        end = queue(wire.data(), cut, earliest);
        end = queue(wire.data() + cut, wire.size() - cut, end + Micros(f->value) * 1000);
        faults += " pause_inside";
    } else {
        end = queue(wire.data(), wire.size(), earliest);
    }

    LogEntry e;
    e.kind = LogEntry::Kind::Package;
    e.time = first;
    e.bytes.assign(wire.begin(), wire.begin() + 4);
    e.transfer = t.number;
    e.package = t.index;
    // The sequence is logged as sent, a jump included, while the size is the real data size even
    // when the wire carries an oversize one.
    e.sequence = wire[1];
    e.size = static_cast<long>(size);
    e.resend = resend;
    e.verdict = faults.empty() ? "sent" : "sent with fault" + faults;
    record(e);

    m_state = State::AwaitingControl;
    // Leftover bytes of a partial control package must not be joined to the answer to this one.
    // The deadline counts from the last byte on the wire, not from the call.
    m_control.clear();
    m_deadline = end + Micros(m_description.timing.resendMs) * 1000;
    t.packageEnd = end;
}

void Printer::nextPackage(Micros at) {
    Transfer& t = *m_transfer;
    // The count of sends is kept before it is cleared, since controlDone needs it to recognise a
    // late acknowledgement. The index moves first too, as produce() picks the header by index 0.
    t.previousSends = t.tries;
    t.tries = 0;
    ++t.index;
    sendPackage(at, false);
}

void Printer::handleControlByte(unsigned char byte, Micros at) {
    // Only the first byte is tested for STX; after that any value is taken, as sequence and CRC
    // bytes may equal STX. Bytes before it gather as noise, stamped with the time of the first.
    if (m_control.empty() && byte != STX) {
        if (m_noise.empty()) {
            m_noiseAt = at;
        }
        m_noise.push_back(byte);
        return;
    }
    flushNoise(at);
    m_control.push_back(byte);
    if (m_control.size() == 5) {
        controlDone(at);
    }
}

void Printer::controlDone(Micros at) {
    Transfer& t = *m_transfer;
    const std::vector<unsigned char> c = m_control;
    m_control.clear();
    LogEntry e;
    e.kind = LogEntry::Kind::Control;
    e.time = at;
    e.bytes = c;
    e.transfer = t.number;
    e.package = t.index;
    e.sequence = c[1];
    const WORD crc = CCRC::CalcCRC16(static_cast<const void*>(c.data()), 3);
    // Both wrap at 8 bits: package 255 is acknowledged with 0, and package 0 would be refused with
    // 255.
    const unsigned char ackSequence = static_cast<unsigned char>(t.index + 1);
    const unsigned char nakSequence = static_cast<unsigned char>(t.index - 1);
    // The CRC covers the first three bytes and comes low byte first. A package not heard leaves
    // m_state and m_deadline alone, so the wait already running goes on.
    if (crc != (c[3] | WORD(c[4]) << 8)) {
        e.verdict = "bad CRC: not heard";
        e.hostError = true;
        return record(e);
    }
    if (c[2] == ACK && c[1] == ackSequence) {
        if (packageFault(FaultKind::AckNotHeard)) {
            e.verdict = "acknowledgement not heard (fault ack_not_heard)";
            return record(e);
        }
        e.verdict = "acknowledged";
        record(e);
        m_deadline = kNever;
        // Micros is unsigned, so an acknowledgement that comes before the package's end counts as
        // 0 instead of wrapping to a huge time.
        t.turnarounds.push_back(at > t.packageEnd ? at - t.packageEnd : 0);
        ++m_transfers[t.record].packages;
        if (packageFault(FaultKind::DuplicatePackage)) {
            return sendPackage(at, true);
        }
        if (t.last) {
            return endTransfer(TransferRecord::End::Completed, "transfer complete", at);
        }
        return nextPackage(at);
    }
    // Say package 4 went out twice: the first acknowledgement, with 5, moves on to package 5, and
    // the second, again with 5, now equals the index. It is no error of the host's.
    if (c[2] == ACK && c[1] == static_cast<unsigned char>(t.index) && t.previousSends > 1) {
        // The previous package went out more than once; this answers one of its copies.
        e.verdict = "late acknowledgement of the package before: ignored";
        return record(e);
    }
    // A refusal names the last package the host accepted: the one before this. Before package 0
    // has been accepted the host has no sequence of this transfer to send. Once this package has
    // gone out more than once, the host may have accepted an earlier copy whose acknowledgement was
    // lost, and then refuses a spoilt copy with this package's own sequence.
    if (c[2] == NAK && (c[1] == nakSequence || t.index == 0 ||
                        (c[1] == static_cast<unsigned char>(t.index) && t.tries > 1))) {
        e.verdict = "refused: sent again";
        record(e);
        m_deadline = kNever;
        return sendPackage(at, true);
    }
    e.verdict =
        c[2] == ACK || c[2] == NAK ? "wrong sequence: not heard" : "unknown control command: not heard";
    e.hostError = true;
    record(e);
}

void Printer::endTransfer(TransferRecord::End end, const std::string& why, Micros at) {
    TransferRecord& r = m_transfers[m_transfer->record];
    r.end = end;
    LogEntry e;
    e.kind = LogEntry::Kind::Event;
    e.time = at;
    e.transfer = m_transfer->number;
    e.package = m_transfer->index;
    e.verdict = why;
    record(e);

    r.duration = at - m_transfer->started;
    std::vector<Micros>& turnarounds = m_transfer->turnarounds;
    if (!turnarounds.empty()) {
        std::sort(turnarounds.begin(), turnarounds.end());
        // For an even count this is the lower of the two middle values: of 4 samples, the second.
        r.turnaroundMedian = turnarounds[(turnarounds.size() - 1) / 2];
        // The nearest rank: the smallest value at or above 99% of the samples.
        const std::size_t rank = (turnarounds.size() * 99 + 99) / 100;
        r.turnaroundP99 = turnarounds[std::max<std::size_t>(rank, 1) - 1];
    }
    // The summary goes out as a second entry, after the statistics it prints have been filled in.
    e.verdict = formatSummary(r);
    record(e);
    // This frees the Transfer that sendPackage and controlDone still hold by reference, so they
    // return at once after calling here.
    m_transfer.reset();
    m_state = State::Commands;
    m_frameState = FrameState::WaitStart;
    m_control.clear();
    m_deadline = kNever;
    m_baud = kCommandBaud;
}

}  // namespace sim
