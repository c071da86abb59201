// The integrity line and the report of a real-time download: the built tavrin against the paced
// ecfsim over a pseudo-terminal, with a sector damaged in the printer's memory. The report's
// SHA-256 is that of the file as sha256sum reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "support/child_process.h"
#include "support/file_digest.h"
#include "support/realtime_run.h"

namespace {

using namespace test::realtime;

TEST(IntegrityRealTime, TheReportsDigestIsTheFilesAndTheDamagedSectorIsTold) {
    // A small MFD (30 documents) whose third sector's stored CRC is wrong.
    const std::string description =
        R"({"memories": {"users": [{"user": 1, "first_coo": 1, "documents": 30}], "faults": [512]}})";
    test::TempDir dir;
    RealPrinter printer(dir, description);
    ASSERT_EQ(0u, printer.wiring.rfind("/dev/pts/", 0)) << printer.wiring;
    test::ChildProcess run({TAVRIN_BINARY, "COM1", "out.mfd", "0"}, dir.path(),
                           {"TAVRIN_COM1=" + printer.wiring, "TAVRIN_REPORT=" + dir.file("report.json")});
    ASSERT_TRUE(run.finish(120000));
    const PrinterLog log = printer.finish();
    EXPECT_EQ(0, run.code) << run.err;
    EXPECT_EQ("", run.out);
    EXPECT_EQ(0, log.resends) << log.text;
    EXPECT_EQ("0", dir.read("TAVRIN.RET"));
    EXPECT_EQ(0u, run.err.find("MFD: 1 of ")) << run.err;
    EXPECT_NE(std::string::npos,
              run.err.find(" sectors fails its CRC, at file offset 0x00080200 (MFD address "
                           "0x00000200); 3 erased sectors at the end carry no CRC\n"))
        << run.err;

    const nlohmann::json report = nlohmann::json::parse(dir.read("report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << dir.read("report.json");
    const std::string digest = test::Sha256OfFile(dir.file("out.mfd"));
    ASSERT_EQ(64u, digest.size());
    EXPECT_EQ(digest, report["sha256"]);
    EXPECT_EQ(dir.read("out.mfd").size(), report["file_bytes"]);
    EXPECT_EQ(1, report["mfd_bad_sectors"]);
    EXPECT_EQ(nlohmann::json::array({0x80200}), report["mfd_bad_offsets"]);
    EXPECT_EQ(0, report["packages_sent_again"]);
}

}  // namespace
