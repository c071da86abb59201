// What the built tavrin says on stderr, on the virtual clock of the built-in simulated printer: one
// line with the reason for each way a download fails with status 1 or 3, nothing for a download that
// succeeds off a terminal, and on a terminal the progress line and its summary.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/run_binary.h"

namespace {

struct Failure {
    const char* faults;  // the printer description's "faults" list
    std::vector<std::string> args;
    int status;
    const char* line;  // stderr, whole
};

TEST(Diagnostics, EachFailureGetsOneLineWithItsReason) {
    const Failure cases[] = {
        {R"([{"kind": "unanswered", "times": 5}])",
         {"3"},
         3,
         "tavrin: COM1: the printer did not answer (status 3): no answer to the connection test (5 tries)\n"},
        {R"([{"kind": "query_nak", "command": "model"}])",
         {"0"},
         3,
         "tavrin: COM1: the printer did not answer (status 3): no answer to the model query\n"},
        {R"([{"kind": "refuse_command", "command": "mf"}])",
         {"3"},
         1,
         "tavrin: COM1: the transfer failed (status 1): the printer refused the MF download command (ESC "
         "b)\n"},
        {R"([{"kind": "silent_from", "transfer": 1, "package": 1}])",
         {"3"},
         1,
         "tavrin: COM1: the transfer failed (status 1): silence for 180 s after package 0\n"},
        {R"([{"kind": "sequence_jump", "transfer": 1, "package": 1, "by": 2}])",
         {"3"},
         1,
         "tavrin: COM1: the transfer failed (status 1): package 3 came out of sequence (package 1 was "
         "due)\n"},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.faults);
        test::TempDir dir;
        dir.write("printer.json", std::string(R"({"faults": )") + c.faults + "}");
        std::vector<std::string> argv{TAVRIN_BINARY, "COM1", "out.bin"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::ChildProcess run(argv, dir.path(), {"TAVRIN_COM1=sim:" + dir.file("printer.json")});
        ASSERT_TRUE(run.finish(60000));
        EXPECT_EQ(run.code, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.line);
    }
}

TEST(Diagnostics, ASuccessfulDownloadOffATerminalSaysNothing) {
    test::TempDir dir;
    test::ChildProcess run({TAVRIN_BINARY, "COM1", "out.mf", "3"}, dir.path(), {"TAVRIN_COM1=sim"});
    ASSERT_TRUE(run.finish(60000));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

// stderr on a pseudo-terminal: what a user at a terminal sees there. stdout stays a pipe.
struct TerminalRun {
    std::string err, out;
    int code = -1;
};
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& dir,
                          const std::string& wiring = "sim") {
    TerminalRun result;
    int master = -1, slave = -1, out[2];
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(out) != 0)
        return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 2);
        dup2(out[1], 1);
        close(master);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        std::vector<char*> argv{const_cast<char*>(TAVRIN_BINARY)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        setenv("TAVRIN_COM1", wiring.c_str(), 1);
        execv(TAVRIN_BINARY, argv.data());
        _exit(127);
    }
    close(slave);
    close(out[1]);
    char buffer[4096];
    ssize_t n;
    // The terminal reads EIO once the program has ended and closed it.
    while ((n = read(master, buffer, sizeof buffer)) > 0)
        result.err.append(buffer, std::size_t(n));
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        result.out.append(buffer, std::size_t(n));
    close(master);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(Diagnostics, OnATerminalTheProgressLineEndsInASummary) {
    test::TempDir dir;
    // The default printer is treated and there is no profile yet: the request by COO is served
    // with the whole MFD, and a line says so before the summary.
    const TerminalRun run = RunOnTerminal({"COM1", "out.mfd", "2", "100", "150", "1"}, dir.path());
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    const std::string size = std::to_string(dir.read("out.mfd").size());
    // The terminal turns each line end into CR LF.
    EXPECT_EQ(run.err.rfind("\r", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" bytes recebidos... 0:"), std::string::npos) << run.err;
    // The last drawing of the progress line shows the final count.
    const std::string final = "\r" + size + " bytes recebidos... 0:";
    const std::size_t drawn = run.err.rfind(final);
    ASSERT_NE(drawn, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("\r\n", drawn), run.err.find("\033[K\r\n", drawn) + 3)
        << "the progress line ends first";
    const std::string widened =
        "\033[K\r\ntavrin: the request for COO 100 to 150 of user 1 was served as the whole MFD; the output "
        "file holds more than was asked for, other users' documents perhaps among it\r\n";
    const std::size_t at = run.err.find(widened);
    ASSERT_NE(at, std::string::npos) << run.err;
    // The MFD's integrity line comes between the widened request's line and the summary, which
    // ends with the file's size and digest.
    const std::string rest = run.err.substr(at + widened.size());
    ASSERT_EQ(rest.rfind("MFD: ", 0), 0u) << rest;
    const std::string last = rest.substr(rest.find("\r\n") + 2);
    EXPECT_EQ(last.rfind("tavrin: " + size + " bytes stored, ", 0), 0u) << last;
    EXPECT_NE(last.find(" packages, 0 sent again, 0 CRC errors, "), std::string::npos) << last;
    EXPECT_NE(last.find("; file " + size + " bytes, SHA-256 "), std::string::npos) << last;
    EXPECT_EQ(last.find('\n'), last.size() - 1) << "the summary is the last line";
}

TEST(Diagnostics, TheSummaryCountsPackagesSentAgainAndCrcErrors) {
    test::TempDir dir;
    // The MF comes in packages 0 and 1: package 0 sent twice, package 1 spoilt once and sent again.
    dir.write("printer.json", R"({"faults": [{"kind": "duplicate_package", "transfer": 1, "package": 0},)"
                              R"( {"kind": "bad_crc", "transfer": 1, "package": 1}]})");
    const TerminalRun run =
        RunOnTerminal({"COM1", "out.mf", "3"}, dir.path(), "sim:" + dir.file("printer.json"));
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.err.find("tavrin: 524288 bytes stored, 2 packages, 2 sent again, 1 CRC errors, 0:00:"),
              std::string::npos)
        << run.err;
}

TEST(Diagnostics, OnATerminalEachFurtherConnectionTestIsToldAsItBegins) {
    test::TempDir dir;
    dir.write("printer.json", R"({"faults": [{"kind": "unanswered", "times": 5}]})");
    const TerminalRun run =
        RunOnTerminal({"COM1", "out.mf", "3"}, dir.path(), "sim:" + dir.file("printer.json"));
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tavrin: COM1: no answer from the printer, try 2 of 5\r\n"
              "tavrin: COM1: no answer from the printer, try 3 of 5\r\n"
              "tavrin: COM1: no answer from the printer, try 4 of 5\r\n"
              "tavrin: COM1: no answer from the printer, try 5 of 5\r\n"
              "tavrin: COM1: the printer did not answer (status 3): no answer to the connection test (5 "
              "tries)\r\n");
}

}  // namespace
