// The file's part of the run's end when the output cannot be read back: nothing of its size,
// digest or sectors is told, summed up or reported as if it were true.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "front/integrity.h"
#include "platform/host/files.h"
#include "support/run_binary.h"

namespace {

std::vector<std::string> g_told;
void Told(const char* szLine) {
    g_told.push_back(szLine);
}

// An MFD run ended with 0 whose output cannot be read back (here the file it was written through
// is closed, and its name is a directory), on a terminal and with a report asked for: the one line that says
// so, no file facts on the summary, and the report's file fields null while the download's own figures stay.
// Then the report of facts from a read that did not reach the end, whatever else they hold: none of them.
TEST(RunEndFile, AnOutputThatCannotBeReadBackGivesNoSizeDigestOrSectors) {
    test::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("out.mfd").c_str(), 0700), 0);
    ASSERT_EQ(setenv("TAVRIN_REPORT", dir.file("r.json").c_str(), 1), 0);
    SDownloadRecord record;
    record.nPackages = 130;
    RunEnd end;
    end.nStatus = 0;
    end.nTipo = 0;
    end.lpRecord = &record;
    end.nBytes = 532480;
    const std::string output = dir.file("out.mfd");
    end.szOutput = output.c_str();
    pc::OutputFile closed;
    end.lpOutput = &closed;
    end.bTerminal = true;
    g_told.clear();
    EXPECT_EQ(TellFileFacts(end, Told), "") << "the summary ends with no file facts";
    EXPECT_EQ(g_told,
              std::vector<std::string>{"MFD: " + output + " could not be read back to check its sectors"});
    unsetenv("TAVRIN_REPORT");
    const std::string report = dir.read("r.json");
    for (const char* szKey : {"file_bytes", "sha256", "mfd_sectors", "mfd_erased_sectors", "mfd_bad_sectors",
                              "mfd_bad_offsets", "mfd_bad_addresses"})
        EXPECT_NE(report.find(std::string("\"") + szKey + "\": null"), std::string::npos)
            << szKey << " in " << report;
    EXPECT_NE(report.find("\"packages\": 130"), std::string::npos) << report;

    // Facts of a read that did not reach the end, whatever else they hold: none reported.
    FileFacts unread;
    unread.nSize = 1048576;
    unread.szSha256 = std::string(64, 'a');
    unread.bScanned = true;
    unread.nSectors = 2048;
    unread.nBad = 1;
    unread.badOffsets = {524288};
    RunFacts facts;
    facts.lpRecord = &record;
    facts.lpFile = &unread;
    const std::string json = ReportJson(facts);
    for (const char* szKey : {"file_bytes", "sha256", "mfd_sectors", "mfd_bad_sectors", "mfd_bad_offsets"})
        EXPECT_NE(json.find(std::string("\"") + szKey + "\": null"), std::string::npos)
            << szKey << " in " << json;
}

}  // namespace
