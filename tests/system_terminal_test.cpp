// What a user at a terminal meets, from the built tavrin on the virtual clock of the built-in
// simulated printer, with stderr on a pseudo-terminal whose screen is read back: the progress line
// stays one row at any width and through a change of the window's size, a widened MFD request
// says how it was served, and a wrong command line points to the manual page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "sim/description.h"
#include "support/child_process.h"
#include "support/pty_terminal.h"
#include "support/run_binary.h"

namespace {

struct Screenful {
    std::vector<std::string> rows;
    std::string bytes;                 // all the program wrote to the terminal
    std::size_t drawsAfterResize = 0;  // progress drawings that came after the resize
    int code = -1;
    std::string out;
};

// Runs tavrin with stderr on a terminal `columns` wide; once the first progress drawing has come,
// the window is made `resizedTo` wide (0: never). The program is stopped for the change, and every
// drawing it made before reaches the screen at the old width. A drawing it had begun when it was
// stopped may still have the old width, and it may have the new one: a narrower screen comes
// after it, a wider one before it, as when a user resizes the window between two drawings.
Screenful RunOnScreen(const std::vector<std::string>& args, const std::string& dir, int columns,
                      int resizedTo = 0, const std::string& wiring = "sim") {
    std::vector<std::string> argv{TAVRIN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    test::PtyProgram run(argv, dir, columns, {"TAVRIN_COM1=" + wiring});
    test::Screen screen(columns);
    Screenful result;
    enum { Before, Resumed, Resized } stage = resizedTo ? Before : Resized;
    while (!run.closed()) {
        std::string bytes = run.read(20000);
        if (bytes.empty() && !run.closed())
            break;  // nothing for 20 s: the checks below fail
        result.bytes += bytes;
        if (stage == Resumed) {
            const std::size_t end = bytes.find("\033[K");
            if (end == std::string::npos) {
                screen.feed(bytes);
                continue;
            }
            screen.feed(bytes.substr(0, end + 3));
            bytes.erase(0, end + 3);
            screen.resize(resizedTo);
            stage = Resized;
        }
        if (stage == Resized)
            for (char c : bytes)
                result.drawsAfterResize += c == '\r';
        screen.feed(bytes);
        if (stage == Before && result.bytes.find("bytes recebidos") != std::string::npos) {
            run.pause();
            const std::string before = run.drain();
            screen.feed(before);
            result.bytes += before;
            run.resize(resizedTo);
            if (resizedTo > columns)
                screen.resize(resizedTo);
            stage = Resumed;
            run.resume();
        }
    }
    if (stage == Resumed)
        screen.resize(resizedTo);
    EXPECT_TRUE(run.finish(20000));
    result.rows = screen.rows();
    result.code = run.code;
    result.out = run.out;
    return result;
}

std::string Joined(const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& r : rows)
        text += "|" + r + "|\n";
    return text;
}

TEST(Terminal, TheProgressLineIsOneRowAtAnyWidthAndThroughAResize) {
    struct Case {
        int columns, resizedTo;
    };
    const Case cases[] = {{40, 120}, {60, 40}, {120, 60}, {20, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns, then " + std::to_string(c.resizedTo));
        test::TempDir dir;
        const Screenful s = RunOnScreen({"COM1", "out.mfd", "0"}, dir.path(), c.columns, c.resizedTo);
        EXPECT_EQ(s.code, 0);
        EXPECT_EQ(s.out, "");
        const std::string size = std::to_string(dir.read("out.mfd").size());
        const int width = c.resizedTo ? c.resizedTo : c.columns;
        if (c.resizedTo) {
            EXPECT_GT(s.drawsAfterResize, 2u) << "the resize came before the end of the run";
        }
        // The screen: the progress line, its last drawing showing the final count and no wider
        // than the window less a column, then the summary (which may wrap) and nothing else.
        ASSERT_GE(s.rows.size(), 2u) << Joined(s.rows);
        const std::string progress = s.rows[0];
        EXPECT_EQ(progress.rfind(size.substr(0, std::size_t(width - 1)), 0), 0u) << Joined(s.rows);
        EXPECT_LT(int(progress.size()), width) << Joined(s.rows);
        // After it the MFD's integrity line, then the summary ending with the file's digest.
        std::string rest;
        for (std::size_t i = 1; i < s.rows.size(); ++i)
            rest += s.rows[i];
        EXPECT_EQ(rest.find("recebidos"), std::string::npos) << Joined(s.rows);
        EXPECT_EQ(rest.rfind("MFD: ", 0), 0u) << Joined(s.rows);
        const std::size_t summary = rest.find("tavrin: " + size + " bytes stored, ");
        ASSERT_NE(summary, std::string::npos) << Joined(s.rows);
        EXPECT_NE(rest.find("; file " + size + " bytes, SHA-256 ", summary), std::string::npos)
            << Joined(s.rows);
        // Every drawing was one row: none reached the last column.
        std::size_t at = 0;
        while ((at = s.bytes.find('\r', at)) != std::string::npos) {
            const std::size_t end = s.bytes.find_first_of("\033\r\n", at + 1);
            const std::string drawn = s.bytes.substr(at + 1, end - at - 1);
            EXPECT_LE(int(drawn.size()), std::max(c.columns, c.resizedTo) - 1) << drawn;
            at = end;
            if (at == std::string::npos)
                break;
        }
    }
}

// True when `text` is `before`, a day DD/MM/20AA, and `after`.
bool WithADay(const std::string& text, const std::string& before, const std::string& after) {
    if (text.size() != before.size() + 10 + after.size() || text.compare(0, before.size(), before) != 0 ||
        text.compare(before.size() + 10, after.size(), after) != 0)
        return false;
    const std::string day = text.substr(before.size(), 10);
    for (std::size_t i : {0, 1, 3, 4, 8, 9})
        if (day[i] < '0' || day[i] > '9')
            return false;
    return day[2] == '/' && day[5] == '/' && day.compare(6, 2, "20") == 0;
}

// A treated printer: with no profile a request by COO or date is served with the whole MFD; once a
// whole download has built the profile, a request past the profile's last start sector runs by
// date to the end of the MFD, a COO request too. A printer without the treatment gets its request
// as given, and nothing is said. Off a terminal the line is the only one on stderr.
TEST(Terminal, AWidenedRequestSaysHowItWasServed) {
    const std::string more = "; the output file holds more than was asked for";
    const std::string others = ", other users' documents perhaps among it";
    test::TempDir dir;
    auto run = [&dir](const std::vector<std::string>& args, const std::string& wiring = "sim") {
        std::vector<std::string> argv{TAVRIN_BINARY, "COM1", "out.mfd"};
        argv.insert(argv.end(), args.begin(), args.end());
        test::ChildProcess p(argv, dir.path(), {"TAVRIN_COM1=" + wiring});
        EXPECT_TRUE(p.finish(60000));
        EXPECT_EQ(p.code, 0) << p.err;
        EXPECT_EQ(p.out, "");
        return p.err;
    };
    EXPECT_EQ(run({"1", "020126", "030126"}),
              "tavrin: the request for 02/01/2026 to 03/01/2026 was served as the whole MFD" + more + "\n");
    std::remove(dir.file("tavrin.bin").c_str());
    EXPECT_EQ(run({"2", "100", "150", "1"}),
              "tavrin: the request for COO 100 to 150 of user 1 was served as the whole MFD" + more + others +
                  "\n");
    EXPECT_EQ(run({"0"}), "") << "the whole MFD asked for";
    EXPECT_PRED3(WithADay, run({"2", "999000", "999999", "1"}),
                 "tavrin: the request for COO 999000 to 999999 of user 1 was served by date, as ",
                 " to the end of the MFD" + more + others + "\n");
    EXPECT_PRED3(WithADay, run({"1", "010130", "020130"}),
                 "tavrin: the request for 01/01/2030 to 02/01/2030 was served as ",
                 " to the end of the MFD" + more + "\n");

    dir.write("plain.json", R"({"model": "TEST MODEL", "firmware_defect": false})");
    EXPECT_EQ(run({"2", "100", "150", "1"}, "sim:" + dir.file("plain.json")), "");
    EXPECT_EQ(run({"1", "020126", "030126"}, "sim:" + dir.file("plain.json")), "");
}

// A wrong command line: the usage text on stdout is the same on a terminal or not; on a terminal
// one line on stderr points to the manual page and the variables that wire the ports.
TEST(Terminal, AWrongCommandLinePointsToTheManualOnATerminalOnly) {
    const std::vector<std::vector<std::string>> lines = {
        {}, {"COM1"}, {"COM1", "4", "x.mf"}, {"a", "b", "c", "d", "e", "f", "g", "h"}};
    for (const auto& args : lines) {
        test::TempDir dir;
        std::vector<std::string> argv{TAVRIN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        test::ChildProcess plain(argv, dir.path(), {"TAVRIN_COM1=sim"});
        ASSERT_TRUE(plain.finish(10000));
        EXPECT_EQ(plain.code, 4);
        EXPECT_EQ(plain.err, "");
        EXPECT_NE(plain.out.find("TAVRIN [COM] [IRQ] [File Output]"), std::string::npos);

        test::PtyProgram tty(argv, dir.path(), 80, {"TAVRIN_COM1=sim"});
        std::string err;
        for (std::string bytes; !tty.closed();) {
            bytes = tty.read(10000);
            if (bytes.empty() && !tty.closed())
                break;  // nothing for 10 s: finish() below fails
            err += bytes;
        }
        ASSERT_TRUE(tty.finish(10000));
        EXPECT_EQ(tty.code, 4);
        EXPECT_EQ(tty.out, plain.out) << "stdout is byte-exact";
        EXPECT_EQ(
            err,
            "tavrin: see man tavrin; TAVRIN_COM1 to TAVRIN_COM4 wire the ports (a device, tcp:HOST:PORT, "
            "rfc2217:HOST:PORT, sim, auto)\r\n");
    }
}

// ecfsim --help: each example of a printer description is one that ecfsim takes.
TEST(Terminal, TheExamplesOfEcfsimHelpAreValidDescriptions) {
    test::ChildProcess help({ECFSIM_BINARY, "--help"}, ".");
    ASSERT_TRUE(help.finish(10000));
    EXPECT_EQ(help.code, 0);
    const std::size_t from = help.out.find("Examples:");
    ASSERT_NE(from, std::string::npos) << help.out;
    int examples = 0, depth = 0;
    std::string json;
    for (std::size_t i = help.out.find('{', from); i < help.out.size() && i != std::string::npos; ++i) {
        const char c = help.out[i];
        if (depth == 0 && c != '{') {
            if (c == 'T')
                break;  // the log format follows
            continue;
        }
        json += c;
        depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        if (depth == 0) {
            sim::PrinterDescription description;
            std::string error;
            EXPECT_TRUE(sim::parseDescription(json, description, error)) << json << ": " << error;
            ++examples;
            json.clear();
        }
    }
    EXPECT_EQ(examples, 4);
}

// TAVRIN_COM1=auto on a terminal: each port is told as its try begins, then the one that answered.
TEST(Terminal, AutoTellsEachPortAsItsTryBegins) {
    test::TempDir dir;
    ::setenv("TAVRIN_AUTO_PORTS", "sim:missing.json,sim", 1);
    const std::string err = test::StderrOnTerminal(dir.path(), {"out.mf", "3"}, "auto");
    ::unsetenv("TAVRIN_AUTO_PORTS");
    const std::size_t first = err.find("tavrin: COM1: trying sim:missing.json\r\n");
    const std::size_t second = err.find("tavrin: COM1: trying sim\r\n");
    const std::size_t found = err.find("tavrin: COM1: the printer answered on sim\r\n");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_NE(second, std::string::npos) << err;
    EXPECT_NE(found, std::string::npos) << err;
    EXPECT_LT(first, second);
    EXPECT_LT(second, found);
    EXPECT_EQ(dir.read("TAVRIN.RET"), "0");
}

}  // namespace
