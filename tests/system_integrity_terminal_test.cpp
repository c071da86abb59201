// The integrity line and the summary's digest as a user at a terminal sees them: the built tavrin
// on the virtual clock of the built-in simulated printer, its stderr on a pseudo-terminal. (The
// lines and the report off a terminal, the same on every host, are in system_integrity_test.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/file_digest.h"
#include "support/pty_terminal.h"
#include "support/temp_dir.h"

namespace {

const std::size_t kMf = 524288;
const std::size_t kSector = 256;

// "2,924".
std::string Grouped(std::size_t n) {
    std::string digits = std::to_string(n), text;
    for (std::size_t i = 0; i < digits.size(); ++i)
        text += (i && (digits.size() - i) % 3 == 0 ? "," : "") + std::string(1, digits[i]);
    return text;
}

}  // namespace

TEST(Integrity, OnATerminalTheIntactMfdIsToldAndTheSummaryEndsWithTheFilesDigest) {
    test::TempDir dir;
    const std::string err = test::StderrOnTerminal(dir.path(), {"out.mfd", "0"});
    const std::string file = dir.read("out.mfd");
    ASSERT_GT(file.size(), kMf);
    const std::size_t sectors = (file.size() - kMf) / kSector - 3;
    const std::string line = "\r\nMFD: " + Grouped(sectors) +
                             " sectors, all CRCs good; 3 erased sectors at the end carry no CRC\r\ntavrin: ";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    const std::string end =
        "; file " + std::to_string(file.size()) + " bytes, SHA-256 " + test::Sha256Of(file) + "\r\n";
    ASSERT_GE(err.size(), end.size());
    EXPECT_EQ(err.substr(err.size() - end.size()), end) << "the summary, last, ends with the digest";
}
