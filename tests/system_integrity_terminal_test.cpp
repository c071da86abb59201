// The integrity line and the summary's digest as a user at a terminal sees them: the built tavrin
// on the virtual clock of the built-in simulated printer, its stderr on a pseudo-terminal. (The
// lines and the report off a terminal, the same on every host, are in system_integrity_test.)
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/file_digest.h"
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

// stderr on a pseudo-terminal, as a user at a terminal sees it.
std::string StderrOnTerminal(const test::TempDir& dir, const std::vector<std::string>& args) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 2);
        close(master);
        if (chdir(dir.path().c_str()) != 0)
            _exit(127);
        std::vector<char*> argv{const_cast<char*>(TAVRIN_BINARY), const_cast<char*>("COM1")};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        unsetenv("TAVRIN_REPORT");
        setenv("TAVRIN_COM1", "sim", 1);
        execv(TAVRIN_BINARY, argv.data());
        _exit(127);
    }
    close(slave);
    std::string err;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0)
        err.append(buffer, std::size_t(n));
    close(master);
    waitpid(pid, nullptr, 0);
    return err;
}

}  // namespace

TEST(Integrity, OnATerminalTheIntactMfdIsToldAndTheSummaryEndsWithTheFilesDigest) {
    test::TempDir dir;
    const std::string err = StderrOnTerminal(dir, {"out.mfd", "0"});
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
