// What the real-time tests share: a printer served by ecfsim, the reading of its log, the same
// download on the virtual clock to compare with, and the checks every real-time run ends with.
#ifndef TESTS_SUPPORT_REALTIME_RUN_H
#define TESTS_SUPPORT_REALTIME_RUN_H

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/printer.h"
#include "support/ecfsim_process.h"
#include "support/run_binary.h"

namespace test {
namespace realtime {

// A printer whose MF begins with 256 KiB of random bytes: 64 full packages of data that the
// run-length encoder cannot shrink, and a few more for the erased rest.
inline const char kRandomMf[] = R"({"memories": {"mf_random_size": 262144, "mf_random_seed": 7}})";

// What the printer's log says about a session.
struct PrinterLog {
    long packagesSent = 0;
    long resends = 0;                    // packages sent again
    std::size_t bytesFromHost = 0;       // frames, control packages and noise it received
    std::size_t bytesToHost = 0;         // answers and packages it sent
    std::vector<std::string> summaries;  // one per transfer
    std::string text;
};

inline PrinterLog readLog(const std::string& path) {
    PrinterLog log;
    std::ifstream in(path);
    std::string text;
    sim::LogLine line;
    while (std::getline(in, text)) {
        log.text += text + "\n";
        if (!sim::parseLogLine(text, line))
            continue;
        switch (line.kind) {
            case sim::LogEntry::Kind::Frame:
            case sim::LogEntry::Kind::Control:
            case sim::LogEntry::Kind::Noise:
                log.bytesFromHost += line.byteCount;
                break;
            case sim::LogEntry::Kind::Answer:
                log.bytesToHost += line.byteCount;
                break;
            case sim::LogEntry::Kind::Package:
                ++log.packagesSent;
                log.resends += line.resend;
                log.bytesToHost += std::size_t(line.size) + 6;
                break;
            case sim::LogEntry::Kind::Event:
                if (line.verdict.rfind("summary: ", 0) == 0)
                    log.summaries.push_back(line.verdict);
                break;
        }
    }
    return log;
}

// The same download on the virtual clock, from the in-process printer of the same description.
inline std::string inProcess(const std::string& description, const std::vector<std::string>& args) {
    test::TempDir dir;
    dir.write("printer.json", description);
    const test::RunResult r = test::RunBinary(TAVRIN_BINARY, args, dir.path(), {{1, "sim:printer.json"}});
    EXPECT_EQ(0, r.code) << "in-process " << args[2] << ": " << r.out;
    return dir.read(args[1]);
}

// ecfsim serving `description` on a pseudo-terminal (or TCP), with its log in `dir`.
struct RealPrinter {
    RealPrinter(const test::TempDir& dir, const std::string& description, bool tcp = false)
        : logPath(dir.file("ecfsim.log")),
          sim({tcp ? "--tcp" : "--pty", tcp ? "127.0.0.1:0" : "--pace", "--description",
               describe(dir, description), "--log", logPath}) {
        const std::string first = sim.line();
        wiring = tcp ? "tcp:" + first.substr(first.rfind(' ') + 1) : first;
    }
    static std::string describe(const test::TempDir& dir, const std::string& description) {
        dir.write("ecfsim.json", description);
        return dir.file("ecfsim.json");
    }
    // Ends ecfsim (its log is written line by line) and reads the log.
    PrinterLog finish() {
        sim.finish(true);
        return readLog(logPath);
    }

    std::string logPath;
    test::Ecfsim sim;
    std::string wiring;  // what TAVRIN_COM1 is set to
};

// The checks every real-time run ends with.
inline void expectAnsweredFirstTime(const test::RunResult& run, const PrinterLog& log,
                                    std::size_t transfers) {
    EXPECT_EQ(0, run.code) << run.out;
    EXPECT_EQ(0, log.resends) << log.text;
    EXPECT_EQ(transfers, log.summaries.size()) << log.text;
    for (const std::string& s : log.summaries)
        std::printf("  printer: %s\n", s.c_str());
}

inline const std::vector<std::string> kMf = {"COM1", "out.mf", "3"};

}  // namespace realtime
}  // namespace test

#endif
