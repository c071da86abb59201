// The host's real calls of one run, not only the fault seam before them: the modes TAVRIN.RET,
// the report and the output file get from the user's umask, and, traced with strace, the order of
// the calls that make them durable: the temporary file written and fsync'd before it is renamed
// over the old one and the directory fsync'd after; a new output file's directory fsync'd; the
// output synced before the status is written. The runs are on the simulated printer's virtual
// clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/run_binary.h"

namespace {

// Runs an MF download in `dir` under `umask`, with a report, through `wrapper` (say strace) when
// given.
int RunMf(const test::TempDir& dir, const char* umask, const std::string& wrapper = "") {
    // The leak check of a sanitised build cannot work under a tracer.
    const std::string command = std::string("umask ") + umask +
                                (wrapper.empty() ? "" : " && export ASAN_OPTIONS=detect_leaks=0") +
                                " && exec " + wrapper + " '" + TAVRIN_BINARY + "' COM1 out.mf 3";
    test::ChildProcess run({"/bin/sh", "-c", command}, dir.path(),
                           {"TAVRIN_COM1=sim", "TAVRIN_COM2=none", "TAVRIN_COM3=none", "TAVRIN_COM4=none",
                            "TAVRIN_REPORT=" + dir.file("r.json")});
    EXPECT_TRUE(run.finish(60000));
    return run.code;
}

unsigned ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

TEST(HostCalls, TheFilesTakeTheirModesFromTheUmask) {
    const struct {
        const char* umask;
        unsigned mode;
    } cases[] = {{"022", 0644}, {"027", 0640}, {"077", 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("umask ") + c.umask);
        test::TempDir dir;
        ASSERT_EQ(RunMf(dir, c.umask), 0);
        for (const char* name : {"TAVRIN.RET", "r.json", "out.mf"})
            EXPECT_EQ(ModeOf(dir.file(name)), c.mode) << name;
    }
}

// One traced call: its name, arguments and result.
struct Call {
    std::string name, args;
    long result = -1;
};

std::vector<Call> ReadTrace(const std::string& text) {
    static const std::regex line(R"(^(?:\d+ +)?(\w+)\((.*)\) += (-?\d+))");
    std::vector<Call> calls;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        if (std::regex_search(l, m, line))
            calls.push_back({m[1], m[2], std::stol(m[3])});
    }
    return calls;
}

// The index of the first call at or after `from` (before `to`) with that name whose arguments
// are `first` or begin with it and a comma; -1 when there is none.
long Find(const std::vector<Call>& calls, const std::string& name, const std::string& first, long from = 0,
          long to = -1) {
    const long end = to < 0 ? long(calls.size()) : to;
    for (long i = from < 0 ? 0 : from; i < end; ++i) {
        const Call& c = calls[std::size_t(i)];
        if (c.name == name && (c.args == first || c.args.rfind(first + ",", 0) == 0))
            return i;
    }
    return -1;
}

// The last replacement of `name`: its temporary file created, written, fsync'd, given its mode and
// closed, in that order, before the rename; the directory fsync'd after it. Returns the rename's
// index.
long ExpectDurableReplacement(const std::vector<Call>& calls, const std::string& name,
                              const std::string& mode) {
    const std::regex rename("^(\\d+), \"(" + name + "\\.\\w+)\", \\d+, \"" + name + "\"");
    long at = -1;
    std::string dirFd, temp;
    for (long i = 0; i < long(calls.size()); ++i) {
        std::smatch m;
        const Call& c = calls[std::size_t(i)];
        if ((c.name == "renameat" || c.name == "renameat2") && c.result == 0 &&
            std::regex_search(c.args, m, rename)) {
            at = i;
            dirFd = m[1];
            temp = m[2];
        }
    }
    EXPECT_GE(at, 0) << "no rename over " << name;
    if (at < 0)
        return -1;
    const long created = Find(calls, "openat", dirFd + ", \"" + temp + "\"", 0, at);
    EXPECT_GE(created, 0) << temp;
    if (created < 0)
        return at;
    const std::string fd = std::to_string(calls[std::size_t(created)].result);
    const long written = Find(calls, "write", fd, created, at);
    const long synced = Find(calls, "fsync", fd, written, at);
    const long moded = Find(calls, "fchmod", fd + ", " + mode, synced, at);
    const long closed = Find(calls, "close", fd, moded, at);
    EXPECT_TRUE(written > created && synced > written && moded > synced && closed > moded)
        << name << ": write " << written << ", fsync " << synced << ", fchmod " << moded << ", close "
        << closed << " before the rename at " << at;
    EXPECT_GT(Find(calls, "fsync", dirFd, at + 1), at)
        << name << ": its directory is never fsync'd after the rename";
    return at;
}

TEST(HostCalls, TracedRunMakesEveryFileDurableBeforeTheStatusSaysSo) {
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    test::TempDir dir;
    const std::string trace = dir.file("calls.txt");
    ASSERT_EQ(RunMf(dir, "027",
                    "/usr/bin/strace -f -qq -o '" + trace +
                        "' -e trace=openat,write,fsync,fdatasync,fchmod,close,renameat,renameat2"),
              0);
    const std::vector<Call> calls = ReadTrace(dir.read("calls.txt"));
    if (calls.empty())
        GTEST_SKIP() << "strace could not trace here";
    const long status = ExpectDurableReplacement(calls, "TAVRIN\\.RET", "0640");
    ExpectDurableReplacement(calls, "r\\.json", "0640");

    // The output file: created new in its directory, its data fsync'd and then its directory,
    // all before TAVRIN.RET takes the status.
    long out = -1;
    for (long i = 0; i < long(calls.size()); ++i)
        if (calls[std::size_t(i)].name == "openat" &&
            calls[std::size_t(i)].args.find("\"out.mf\", O_RDWR|O_CREAT|O_EXCL") != std::string::npos)
            out = i;
    ASSERT_GE(out, 0) << "out.mf is never created";
    const std::string dirFd = calls[std::size_t(out)].args.substr(0, calls[std::size_t(out)].args.find(','));
    const std::string fd = std::to_string(calls[std::size_t(out)].result);
    const long dataSynced = Find(calls, "fsync", fd, out);
    const long nameSynced = Find(calls, "fsync", dirFd, out);
    EXPECT_GT(dataSynced, out) << "out.mf is never fsync'd";
    EXPECT_GT(nameSynced, out) << "out.mf's directory is never fsync'd";
    EXPECT_LT(dataSynced, status) << "the status is written before the output is durable";
    EXPECT_LT(nameSynced, status) << "the status is written before the output's name is durable";
}

}  // namespace
