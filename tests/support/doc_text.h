// The user's documents as the tests read them: README.md's code blocks, tables and quoted lines,
// and the manual pages' sections, examples and quoted lines, taken from the files themselves so
// that a document that drifts from the program fails its test. The shell examples are sorted by
// one rule (ExampleKind) that also sorts examples added later; scripts run with RunExample.
#ifndef TESTS_SUPPORT_DOC_TEXT_H
#define TESTS_SUPPORT_DOC_TEXT_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace test {

inline std::string DocPath(const std::string& name) {
    return std::string(TAVRIN_TEST_SOURCE_DIR) + "/../" + name;
}

inline std::string ReadDoc(const std::string& name) {
    std::ifstream in(DocPath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// A shell example, where it stands (document and section) and its text as the reader sees it.
struct Example {
    std::string where;
    std::string text;
};

// README.md's fenced code blocks, each under the nearest heading; and its inline code spans that
// run tavrin (`... tavrin COM1 ...`), one example each.
inline std::vector<Example> ReadmeExamples() {
    std::vector<Example> examples;
    std::string section = "README.md";
    bool inBlock = false;
    std::size_t indent = 0;  // a block in a list item is indented with it
    std::string block;
    const std::regex inlineRun("`([^`]*\\btavrin COM[^`]*)`");
    for (const std::string& line : Lines(ReadDoc("README.md"))) {
        const std::size_t lead = std::min(line.find_first_not_of(' '), line.size());
        if (line.compare(lead, 3, "```") == 0) {
            if (inBlock)
                examples.push_back({section, block});
            inBlock = !inBlock;
            indent = lead;
            block.clear();
            continue;
        }
        if (inBlock) {
            block += line.substr(std::min(indent, lead)) + "\n";
            continue;
        }
        if (line.rfind("#", 0) == 0)
            section = "README.md, " + line;
        for (std::sregex_iterator m(line.begin(), line.end(), inlineRun), end; m != end; ++m)
            examples.push_back({section + " (inline)", (*m)[1].str() + "\n"});
    }
    return examples;
}

// A roff text as the reader sees it: escapes resolved, font changes dropped.
inline std::string Unroff(std::string s) {
    const std::pair<const char*, const char*> escapes[] = {{"\\-", "-"}, {"\\(dq", "\""}, {"\\(bu", "*"},
                                                           {"\\fB", ""}, {"\\fI", ""},    {"\\fR", ""},
                                                           {"\\fP", ""}, {"\\e", "\\"},   {"\\&", ""}};
    for (const auto& e : escapes)
        for (std::size_t at; (at = s.find(e.first)) != std::string::npos;)
            s.replace(at, std::strlen(e.first), e.second);
    return s;
}

// One roff line as text: a macro line's arguments joined (quotes removed), text lines as they are.
inline std::string RoffLineText(const std::string& line) {
    if (line.empty() || line[0] != '.')
        return Unroff(line);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos)
        return "";
    const std::string macro = line.substr(1, space - 1);
    std::string args = line.substr(space + 1), text;
    const bool alternating = macro.size() == 2 && macro != "TH" && macro != "SH";
    bool quoted = false;
    for (char c : args) {
        if (c == '"')
            quoted = !quoted;
        else if (c != ' ' || quoted || !alternating)
            text += c;
    }
    return Unroff(text);
}

// The lines of section `name` of a manual page (from .SH name to the next .SH).
inline std::vector<std::string> ManSection(const std::string& page, const std::string& name) {
    std::vector<std::string> section;
    bool in = false;
    for (const std::string& line : Lines(ReadDoc(page))) {
        if (line.rfind(".SH", 0) == 0) {
            std::string title = line.size() > 4 ? line.substr(4) : "";
            if (!title.empty() && title.front() == '"')
                title = title.substr(1, title.size() - 2);
            in = title == name;
            continue;
        }
        if (in)
            section.push_back(line);
    }
    return section;
}

// The examples of a manual page's EXAMPLES section: each .nf ... .fi block, and each single .B
// line of an indented (.RS ... .RE) example.
inline std::vector<Example> ManExamples(const std::string& page) {
    std::vector<Example> examples;
    bool inBlock = false;
    std::string block;
    for (const std::string& line : ManSection(page, "EXAMPLES")) {
        if (line == ".nf") {
            inBlock = true;
            block.clear();
        } else if (line == ".fi") {
            inBlock = false;
            examples.push_back({page + ", EXAMPLES", block});
        } else if (inBlock) {
            block += Unroff(line) + "\n";
        } else if (line.rfind(".B ", 0) == 0) {
            examples.push_back({page + ", EXAMPLES", RoffLineText(line) + "\n"});
        }
    }
    return examples;
}

// How an example is tried. Every example falls under one kind; the kinds that are not run here
// say why in ExampleReason.
enum class ExampleKind {
    Simulated,  // runs against TAVRIN_COM1=sim on its virtual clock
    RealTime,   // runs against a paced ecfsim, in real time (e2e)
    NotShell,   // not a command: the usage synopsis, a configuration file
    Windows,    // for Windows (cmd.exe, a batch file, a section on Windows)
    Project,    // builds, installs or tests the project, or runs its scripts and benchmarks
    Device,     // needs a serial device on this machine
    Network,    // needs a serial server elsewhere on the network
    Unknown,    // none of the above: the rule must learn it
};

inline ExampleKind KindOf(const Example& e) {
    const std::string& t = e.text;
    auto has = [&t](const char* pattern) { return std::regex_search(t, std::regex(pattern)); };
    if (std::regex_search(e.where, std::regex("windows", std::regex::icase)) ||
        has("(^|\\n)([A-Za-z]:\\\\|set [A-Za-z_0-9]+=)") || has("%[A-Za-z_]+%|\\.(exe|bat)\\b"))
        return ExampleKind::Windows;
    if (has("^TAVRIN \\[") || has("^[a-z_]+: "))
        return ExampleKind::NotShell;
    if (has("(^|[\\s;(&|])(sudo|cmake|cpack|dpkg|ctest|make)\\s") ||
        has("(^|\\s)\\.?/?(scripts|bench|build/bench)/"))
        return ExampleKind::Project;
    if (has("/dev/(serial|tty)"))
        return ExampleKind::Device;
    if (has("(tcp|rfc2217):(?!127\\.0\\.0\\.1|localhost|\\$)"))
        return ExampleKind::Network;
    if (has("(^|[\\s/(])ecfsim\\s"))
        return ExampleKind::RealTime;
    if (has("(^|[\\s/(])tavrin\\s"))
        return ExampleKind::Simulated;
    return ExampleKind::Unknown;
}

inline const char* ExampleReason(ExampleKind kind) {
    switch (kind) {
        case ExampleKind::NotShell:
            return "not a shell command (the usage synopsis, a configuration file)";
        case ExampleKind::Windows:
            return "for Windows: the Wine tests run tavrin.exe";
        case ExampleKind::Project:
            return "builds, installs or tests the project, or runs its scripts: CI does each itself";
        case ExampleKind::Device:
            return "needs a serial device on this machine";
        case ExampleKind::Network:
            return "needs a serial server on another machine";
        case ExampleKind::Unknown:
            return "an example the rule does not know: make it run here or teach KindOf why it cannot";
        default:
            return "";
    }
}

inline std::vector<Example> AllExamples() {
    std::vector<Example> all = ReadmeExamples();
    for (const char* page : {"doc/tavrin.1", "doc/ecfsim.1"}) {
        const std::vector<Example> more = ManExamples(page);
        all.insert(all.end(), more.begin(), more.end());
    }
    return all;
}

// What a script did: its exit code (-1: killed, at `seconds`), its stdout and stderr.
struct ScriptRun {
    int code = -1;
    std::string out, err;
};

// Runs `script` with /bin/sh -e in `dir`, as a user at a shell would: PATH begins with the build
// directory (tavrin, ecfsim), `./build` there is the build directory, TAVRIN_COM1 is sim unless
// the script sets it, the other ports none. The script is its own process group, so whatever it
// left in the background (an ecfsim) is ended with it; it is killed after `limitMs`.
inline ScriptRun RunExample(const std::string& script, const std::string& dir, int limitMs) {
    const std::string build = std::string(TAVRIN_BINARY).substr(0, std::string(TAVRIN_BINARY).rfind('/'));
    symlink(build.c_str(), (dir + "/build").c_str());
    { std::ofstream(dir + "/example.sh") << script; }
    const std::string path = "PATH=" + build + ":/usr/local/bin:/usr/bin:/bin";
    const std::string home = "HOME=" + dir;
    const char* envp[] = {path.c_str(),       home.c_str(),       "LC_ALL=C",         "TAVRIN_COM1=sim",
                          "TAVRIN_COM2=none", "TAVRIN_COM3=none", "TAVRIN_COM4=none", nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        const int out = open("example.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open("example.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execle("/bin/sh", "sh", "-e", "example.sh", static_cast<char*>(nullptr), envp);
        _exit(127);
    }
    setpgid(pid, pid);
    ScriptRun run;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    pid_t reaped = 0;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    if (reaped == 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else {
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What the script left running in the background (its ecfsim) ends with it.
    kill(-pid, SIGTERM);
    usleep(100000);
    kill(-pid, SIGKILL);
    auto read = [&dir](const char* name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    run.out = read("example.out");
    run.err = read("example.err");
    return run;
}

}  // namespace test

#endif
