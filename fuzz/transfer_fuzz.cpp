// The package reception fed arbitrary bytes as the printer's side of the line, through the
// emulated UART on the virtual clock.
//
// Byte 0 of the input picks the mode:
//   raw (bit 7 clear, bit 6 clear)  the rest is chunks of line bytes with pauses between them, and
//                                   ReceivePackage is polled into a record of exactly 4102 bytes;
//   raw (bit 7 clear, bit 6 set)    the same bytes, received by Download;
//   script (bit 7 set)              a transfer of a few true packages, and the rest is a script
//                                   that sends them in any order, any number of times, spoiled in
//                                   ways a line spoils them (wrong CRC, length above 4096, a gap
//                                   inside, cut short, noise, stray bytes) or not at all.
// Every mode must end without waiting past the protocol's limits (180 s without a package, 6 s
// after the last one). In script mode every package with a right CRC is a true package with its
// true number, so a Download that ends with 0 must hold exactly the data of packages 1 to K - 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "codec/crc.h"
#include "codec/rle.h"
#include "platform/pc/machine.h"
#include "protocol/dwprot.h"
#include "serial/dsi.h"
#include "tests/support/memory_stream.h"
#include "tests/support/scripted_line.h"

namespace {

typedef std::vector<unsigned char> Bytes;

void Check(bool condition) {
    if (!condition)
        std::abort();
}

// The printer's side: ScriptedLine delivers the bytes at the times the script gives, paced at
// 115200 baud; what the host sends is recorded and otherwise ignored. `cursor` is when the next
// scripted byte may arrive at the earliest.
struct Script {
    ScriptedLine* line;
    pc::Micros cursor = 0;
    void Send(const Bytes& bytes) {
        line->deliver(cursor, bytes);
        cursor += pc::wireTime(bytes.size(), 10, 115200);
    }
    void Pause(pc::Micros span) { cursor += span; }
};

// Reads the input front to back; past its end every read gives 0.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    unsigned char byte() { return at < size ? data[at++] : 0; }
};

struct Rig {
    std::unique_ptr<pc::Machine> machine = std::make_unique<pc::Machine>(pc::ClockKind::Virtual);
    Script script;
    test::MemoryStream stream;
    std::unique_ptr<CDosSerialInterface> serial;
    std::unique_ptr<CDwProtocol> protocol;

    Rig() {
        auto owned = std::make_unique<ScriptedLine>();
        script.line = owned.get();
        machine->attach(1, std::move(owned));
        // The script is laid out before the port is opened, at the speed the transfer runs at.
        script.line->settings.baud = 115200;
        pc::install(machine.get());
        char com[] = "COM1";
        serial = std::make_unique<CDosSerialInterface>(com);
        protocol = std::make_unique<CDwProtocol>(serial.get(), &stream, false);
    }
    ~Rig() { pc::install(nullptr); }
    // The transfer must end within its limits of the script's last byte.
    void CheckEndedInTime() const {
        const pc::Micros limit = script.cursor + (180 + 6 + 5) * pc::Micros(1000000);
        Check(machine->now() <= limit);
    }
};

// Chunks: a header byte (low 5 bits + 1 bytes follow; bits 5..7 choose the pause before them).
void ScriptRaw(Reader& in, Script& line) {
    static const pc::Micros kPauses[] = {0, 0, 0, 1000, 50000, 99000, 101000, 7000000};
    while (in.more()) {
        const unsigned char h = in.byte();
        line.Pause(kPauses[h >> 5]);
        Bytes chunk;
        for (int n = (h & 31) + 1; n > 0 && in.more(); --n)
            chunk.push_back(in.byte());
        line.Send(chunk);
    }
}

void FuzzReceivePackage(Reader& in) {
    Rig rig;
    ScriptRaw(in, rig.script);
    Check(rig.serial->Open(115));
    std::unique_ptr<unsigned char[]> record(new unsigned char[sizeof(SDataPackage)]);
    const pc::Micros end = rig.script.cursor + 1000000;
    while (rig.machine->now() < end) {
        if (rig.serial->ReceivePackage(record.get())) {
            const unsigned size = record[2] | unsigned(record[3]) << 8;
            Check(record[0] == 0x02 && size <= 4096);
            rig.serial->ResetBuffer();
        }
        pc::clock();
    }
    rig.serial->Close();
}

void FuzzRawDownload(Reader& in) {
    Rig rig;
    ScriptRaw(in, rig.script);
    const int result = rig.protocol->Download(true, true);
    Check(result == 0 || result == 1);
    Check(!rig.stream.open);
    rig.CheckEndedInTime();
}

Bytes Package(unsigned char sequence, const Bytes& data) {
    Bytes p{0x02, sequence, static_cast<unsigned char>(data.size()),
            static_cast<unsigned char>(data.size() >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    const WORD crc = CCRC::CalcCRC16(p.data(), static_cast<unsigned>(p.size()));
    p.push_back(static_cast<unsigned char>(crc));
    p.push_back(static_cast<unsigned char>(crc >> 8));
    return p;
}

Bytes Decode(const std::vector<Bytes>& packages) {
    RLE rle;
    Bytes out;
    unsigned char buffer[8192];
    for (size_t i = 1; i < packages.size(); ++i) {
        const WORD state = rle.rleState;
        rle.SetOutput(buffer, sizeof buffer);
        rle.rleState = state;
        rle.StartDecompression(packages[i].data(), static_cast<unsigned>(packages[i].size()));
        while (rle.Decompress(true))
            out.insert(out.end(), buffer, buffer + rle.outputIndex);
    }
    return out;
}

void FuzzScriptedDownload(Reader& in) {
    // K packages: 0 (the header, never stored) up to K - 1, the only short one. Their data is
    // drawn from the input, repeated to fill 4096 bytes, so it is run-length codes of any kind.
    const int K = 2 + in.byte() % 5;
    std::vector<Bytes> data(K);
    for (int i = 0; i < K; ++i) {
        const size_t size = i + 1 < K ? 4096 : (in.byte() | size_t(in.byte()) << 8) % 4096;
        Bytes seed;
        // No 0x02 inside the data: cut packages must not leave a forged package start behind.
        for (int n = 1 + in.byte() % 16; n > 0; --n) {
            const unsigned char b = in.byte();
            seed.push_back(b == 0x02 ? 0x03 : b);
        }
        for (size_t j = 0; j < size; ++j)
            data[i].push_back(seed[j % seed.size()]);
    }

    Rig rig;
    Script& line = rig.script;
    line.Pause(1000);
    int next = 0;  // the package the script sends unless told otherwise
    while (in.more()) {
        const unsigned char op = in.byte();
        const unsigned char arg = in.byte();
        int which = next;
        switch (op >> 5) {
            case 0:  // the next package, whole
            case 1:
                line.Send(Package(static_cast<unsigned char>(which), data[which]));
                next = next + 1 < K ? next + 1 : next;
                break;
            case 2: {  // any package, whole (repeats and jumps)
                which = arg % K;
                line.Send(Package(static_cast<unsigned char>(which), data[which]));
                break;
            }
            case 3: {  // a wrong CRC
                Bytes p = Package(static_cast<unsigned char>(which), data[which]);
                p[p.size() - 1 - (arg & 1)] ^= static_cast<unsigned char>(1 + (arg >> 1));
                line.Send(p);
                break;
            }
            case 4: {  // a length field above 4096
                Bytes p = Package(static_cast<unsigned char>(which), data[which]);
                p[3] = static_cast<unsigned char>(0x10 + (arg & 0xEF));
                line.Send(p);
                break;
            }
            case 5: {  // a gap of more than 100 ms inside the package
                Bytes p = Package(static_cast<unsigned char>(which), data[which]);
                const size_t cut = 1 + (arg * p.size()) / 256;
                line.Send(Bytes(p.begin(), p.begin() + cut));
                line.Pause(101000 + 1000 * (arg & 0x0F));
                line.Send(Bytes(p.begin() + cut, p.end()));
                break;
            }
            case 6: {  // stray bytes or noise from the wrong speed
                Bytes noise;
                for (int n = (op & 0x1F) + 1; n > 0; --n)
                    noise.push_back(arg & 1 ? 0xFF : static_cast<unsigned char>(arg));
                line.Send(noise);
                break;
            }
            case 7:  // silence
                line.Pause(pc::Micros(1 + (arg & 0x7F)) * 50000 + ((arg & 0x80) ? 7000000 : 0));
                break;
        }
    }

    const int result = rig.protocol->Download(true, true);
    Check(result == 0 || result == 1);
    Check(!rig.stream.open);
    rig.CheckEndedInTime();
    if (result == 0)
        Check(rig.stream.data == Decode(data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384)
        return 0;
    Reader in{data, size};
    const unsigned char mode = in.byte();
    if (mode & 0x80)
        FuzzScriptedDownload(in);
    else if (mode & 0x40)
        FuzzRawDownload(in);
    else
        FuzzReceivePackage(in);
    return 0;
}
