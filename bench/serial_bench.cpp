// The emulated receive path at full speed: a peer streams packages at 115200 baud on the virtual
// clock; each byte goes line -> UART FIFO -> interrupt handler -> driver buffer -> ReceivePackage.
// Reports wall-clock bytes per second (must be at least 100 x 11520 B/s) and how long the
// transfer took in virtual time against the line's own ceiling.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/pc/machine.h"
#include "serial/dsi.h"
#include "tests/support/scripted_line.h"

namespace {

void BM_ReceivePackages(benchmark::State& state) {
    const unsigned kPackages = 64;
    const unsigned kSize = 4096;
    std::vector<unsigned char> package = {0x02, 0x01, kSize & 0xFF, kSize >> 8};
    for (unsigned i = 0; i < kSize; ++i)
        package.push_back(static_cast<unsigned char>(i * 13));
    package.push_back(0);
    package.push_back(0);
    std::vector<unsigned char> buffer(4102);
    double virtualSeconds = 0, ceilingSeconds = 0;
    std::size_t bytes = 0;

    for (auto _ : state) {
        pc::Machine machine(pc::ClockKind::Virtual);
        auto line = std::make_unique<ScriptedLine>();
        ScriptedLine& peer = *line;
        machine.attach(1, std::move(line));
        pc::install(&machine);
        char name[] = "COM1";
        CDosSerialInterface driver(name);
        driver.SetIrq(0xFFFF);
        driver.Open(115);
        const pc::Micros start = machine.now();
        peer.deliver(start + 100, package);
        unsigned received = 0;
        while (received < kPackages) {
            if (driver.ReceivePackage(buffer.data())) {
                ++received;
                driver.ResetBuffer();
                // The next package follows at once, as a printer does after its acknowledgement.
                if (received < kPackages)
                    peer.deliver(machine.now(), package);
            } else {
                pc::clock();
            }
        }
        virtualSeconds += double(machine.now() - start) / 1e6;
        ceilingSeconds += double(kPackages * package.size() * peer.settings.characterTime()) / 1e6;
        bytes += kPackages * package.size();
        driver.Close();
        pc::install(nullptr);
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["virtual_over_ceiling"] = virtualSeconds / ceilingSeconds;
}
BENCHMARK(BM_ReceivePackages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
