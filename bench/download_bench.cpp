// A whole-MFD download (the MF, then ESC 'a' 'F') from the simulated printer through the whole
// stack: protocol, UART driver, emulated PC on the virtual clock, file stream. The line runs at the
// real 9600 / 115200 baud.
//
// BM_WholeMfdDownload (4 MiB MFD) reports:
//   virtual_s              how long the download took on the virtual clock
//   ceiling_s              the exchange's own floor, rebuilt from what went over the wire (below)
//   virtual_over_ceiling   their ratio
//   overlap_model_s, virtual_over_overlap_model
//                          the same floor with the one overlap the driver allows (below)
//   MiB, wall_s_per_MiB    data downloaded (MF and MFD part) and wall time per MiB
// BM_PeakMemory/MiB:<n>/download_only:0 runs one download of a full MFD of n MiB in a process of
// its own (this program executed again) and reports that process's peak resident size, as
// getrusage gives it to the parent (maxrss_MiB) and as the process saw it (hwm_MiB, VmHWM of its
// image). download_only:1 reports the peak over the download alone (download_hwm_MiB), counted
// once the run objects are built: the output stream's free-space test, which writes 4 MiB from
// one buffer when the stream is built, sets the process's peak.
//
// The floor (ceiling_s) is rebuilt from the printer's log of what it received and sent
// (bench/line_floor.h); overlap_model_s is the same floor with the one overlap the driver allows.
// The emulated line and the printer time a character in whole microseconds (87 us at 115200 baud,
// 0.22% above 10 / 115200 s), so the virtual duration lies about that much above this floor.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/line_floor.h"
#include "platform/pc/machine.h"
#include "protocol/dwprot.h"
#include "serial/dsi.h"
#include "sim/description.h"
#include "sim/memories.h"
#include "sim/printer_line.h"
#include "stream/dosoutputstream.h"

namespace {

using bench::Exchange;
using bench::Floors;
using bench::FloorsOf;

const char kChildFlag[] = "--download-child";

// A printer without the profile treatment (and so without the firmware defect) whose MFD of
// `total` bytes is filled with documents as far as they fit. The used size is kept off the
// values for which DownloadMFDTotal asks for a date range instead of the whole MFD.
sim::PrinterDescription FullPrinter(std::uint32_t total) {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.model = "TEST MODEL";
    d.firmwareDefect = false;
    d.mfdTotalSize = total;
    d.memories.documentsPerDay = 200;
    std::string error;
    auto fits = [&](std::uint32_t documents) {
        d.memories.users = {{1, 1, documents}};
        return sim::checkDescription(d, error);
    };
    std::uint32_t low = 1, high = total / sim::kSectorSize;  // fits(low), !fits(high)
    while (high - low > 1) {
        const std::uint32_t mid = low + (high - low) / 2;
        (fits(mid) ? low : high) = mid;
    }
    for (std::uint32_t documents = low; documents > 0; --documents) {
        fits(documents);
        const std::uint32_t used = sim::Memories(d).used();
        if (((used & ~0xFFu) + 768u) % 4096u != 0)
            break;
    }
    return d;
}

// One run: the printer on COM1 of a virtual-clock machine, and the three run objects.
class Run {
  public:
    Run(const sim::PrinterDescription& description, const std::string& file) {
        auto line = std::make_unique<sim::PrinterLine>(description);
        m_printer = &line->printer();
        m_printer->keepLog(false);  // thousands of packages for a 64 MiB MFD: count, keep nothing
        m_printer->onLog([this](const sim::LogEntry& e) { Tally(e); });
        m_machine = std::make_unique<pc::Machine>(pc::ClockKind::Virtual);
        m_machine->attach(1, std::move(line));
        pc::install(m_machine.get());
        m_stream = std::make_unique<CDosOutputStream>(file.c_str());
        char com[] = "COM1";
        m_serial = std::make_unique<CDosSerialInterface>(com);
        m_serial->SetIrq(0xFFFF);
        m_protocol = std::make_unique<CDwProtocol>(m_serial.get(), m_stream.get(), false);
    }
    ~Run() { pc::install(nullptr); }

    int Download() { return m_protocol->DownloadMFDTotal(false); }
    double VirtualSeconds() const { return double(m_machine->now()) / 1e6; }
    const std::vector<Exchange>& Exchanges() const { return m_exchanges; }
    // The length of a complete download file: the MF and the used MFD with its closing sectors.
    std::uint64_t ExpectedFileSize() const {
        const sim::Memories& m = m_printer->memories();
        return m.mfSelection().rawLength() + m.wholeSelection().rawLength();
    }
    bool Completed() const {
        for (const sim::TransferRecord& t : m_printer->transfers())
            if (t.end != sim::TransferRecord::End::Completed)
                return false;
        return m_printer->transfers().size() == 2;
    }

  private:
    void Tally(const sim::LogEntry& e) {
        if (e.kind == sim::LogEntry::Kind::Frame) {
            m_exchanges.emplace_back();
            m_exchanges.back().frameBytes = e.bytes.size();
        } else if (m_exchanges.empty()) {
            return;
        } else if (e.kind == sim::LogEntry::Kind::Answer) {
            m_exchanges.back().answerBytes = e.bytes.size();
        } else if (e.kind == sim::LogEntry::Kind::Package) {
            ++m_exchanges.back().packages;
            m_exchanges.back().packageBytes += std::uint64_t(e.size) + 6;
        } else if (e.kind == sim::LogEntry::Kind::Control) {
            ++m_exchanges.back().controls;
        }
    }

    sim::Printer* m_printer = nullptr;
    std::vector<Exchange> m_exchanges;
    std::unique_ptr<pc::Machine> m_machine;
    std::unique_ptr<CDosOutputStream> m_stream;
    std::unique_ptr<CDosSerialInterface> m_serial;
    std::unique_ptr<CDwProtocol> m_protocol;
};

// A directory of our own under TMPDIR (or /tmp), removed with what is in it.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/download_bench.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()))
            m_path = name.data();
    }
    ~TempDir() {
        if (!m_path.empty()) {
            std::remove(File().c_str());
            rmdir(m_path.c_str());
        }
    }
    bool Ok() const { return !m_path.empty(); }
    std::string File() const { return m_path + "/out.mfd"; }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// VmHWM of this process in KiB, or -1.
long PeakResidentKiB() {
    long hwm = -1;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmHWM: %ld", &hwm) == 1)
                break;
        std::fclose(status);
    }
    return hwm;
}

// Starts VmHWM again from the present resident size; false where the kernel does not allow it.
bool ResetPeakResident() {
    std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    if (!refs)
        return false;
    const bool ok = std::fputs("5", refs) >= 0;
    return std::fclose(refs) == 0 && ok;
}

// The child's side of BM_PeakMemory: one download of a full MFD of `mib` MiB into `dir`. Prints
// its VmHWM in KiB: over the whole process, or, with `downloadOnly`, from the start of the download
// on (the printer and the run objects already built; -1 when the peak cannot be reset). Resetting
// the peak also lowers what getrusage reports, so the two are measured in separate processes.
// Exits with the download's result, or 100 when the file is not the whole download.
int DownloadChild(std::uint32_t mib, bool downloadOnly, const std::string& dir) {
    const std::string file = dir + "/out.mfd";
    int result = 0;
    long hwm = -1;
    {
        Run run(FullPrinter(mib << 20), file);
        const bool reset = downloadOnly && ResetPeakResident();
        result = run.Download();
        if (reset || !downloadOnly)
            hwm = PeakResidentKiB();
        if (result == 0 && (!run.Completed() || FileSize(file) != (long long)run.ExpectedFileSize()))
            result = 100;
    }
    std::printf("%ld\n", hwm);
    std::fflush(stdout);
    return result;
}

void BM_PeakMemory(benchmark::State& state) {
    const std::string mib = std::to_string(state.range(0));
    const bool downloadOnly = state.range(1) != 0;
    for (auto _ : state) {
        TempDir dir;
        int out[2];
        if (!dir.Ok() || pipe(out) != 0) {
            state.SkipWithError("no temporary directory or pipe");
            return;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/proc/self/exe", "download_bench", kChildFlag, mib.c_str(), downloadOnly ? "1" : "0",
                  dir.Path().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char buffer[128];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, std::size_t(n));
        close(out[0]);
        int status = 0;
        struct rusage usage;
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError(("the download child failed: " + text).c_str());
            return;
        }
        long hwm = -1;
        std::sscanf(text.c_str(), "%ld", &hwm);
        struct rusage self;
        getrusage(RUSAGE_SELF, &self);
        if (downloadOnly) {
            state.counters["download_hwm_MiB"] = double(hwm) / 1024;
        } else {
            state.counters["maxrss_MiB"] = double(usage.ru_maxrss) / 1024;
            state.counters["hwm_MiB"] = double(hwm) / 1024;
        }
        state.counters["parent_maxrss_MiB"] = double(self.ru_maxrss) / 1024;
    }
}
// First, while this process is still small: a child's getrusage figure includes the pages it
// shared with this process before it executed the program again.
BENCHMARK(BM_PeakMemory)
    ->ArgNames({"MiB", "download_only"})
    ->Args({4, 0})
    ->Args({64, 0})
    ->Args({4, 1})
    ->Args({64, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_WholeMfdDownload(benchmark::State& state) {
    const sim::PrinterDescription description = FullPrinter(4u << 20);
    double virtualSeconds = 0, ceiling = 0, overlap = 0, wall = 0, mib = 0;
    for (auto _ : state) {
        TempDir dir;
        if (!dir.Ok()) {
            state.SkipWithError("no temporary directory");
            return;
        }
        Run run(description, dir.File());
        const auto start = std::chrono::steady_clock::now();
        const int result = run.Download();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        const long long size = FileSize(dir.File());
        if (result != 0 || !run.Completed() || size != (long long)run.ExpectedFileSize()) {
            state.SkipWithError("the download did not complete");
            return;
        }
        const Floors floors = FloorsOf(run.Exchanges(), description.timing);
        virtualSeconds += run.VirtualSeconds();
        ceiling += floors.ceiling;
        overlap += floors.overlap;
        wall += seconds;
        mib += double(size) / (1 << 20);
    }
    const double n = double(state.iterations());
    state.SetBytesProcessed(int64_t(mib * (1 << 20)));
    state.counters["virtual_s"] = virtualSeconds / n;
    state.counters["ceiling_s"] = ceiling / n;
    state.counters["virtual_over_ceiling"] = virtualSeconds / ceiling;
    state.counters["overlap_model_s"] = overlap / n;
    state.counters["virtual_over_overlap_model"] = virtualSeconds / overlap;
    state.counters["MiB"] = mib / n;
    state.counters["wall_s_per_MiB"] = wall / mib;
}
BENCHMARK(BM_WholeMfdDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], kChildFlag) == 0)
        return DownloadChild(std::uint32_t(std::atoi(argv[2])), std::strcmp(argv[3], "1") == 0, argv[4]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
