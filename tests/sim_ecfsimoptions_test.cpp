// ecfsim's command line and listening address, as every host reads them: the first fault ends the
// reading with its message, and a host without pseudo-terminals refuses --pty with its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/ecfsim_options.h"

namespace {

// Runs tables of command lines and addresses through the option reader and checks the outcome, the
// message and the stored values. A row becomes an argv in parse(), which hands back the outcome
// and fills the caller's options and error. This constant is both the refusal passed in for a host
// without pseudo-terminals and the message expected back, so the reader must return its text
// unchanged. The address test calls the splitter directly, since the options keep the listening
// address as unsplit text.
const char* const kNoPty = "--pty: no pseudo-terminals here";

// args leaves out the program name, which parse() puts in front. A null ptyRefusal stands for a
// host that has pseudo-terminals.
struct Parse {
    std::vector<std::string> args;
    const char* ptyRefusal;
    sim::EcfsimParse outcome;
    std::string error;
};

sim::EcfsimParse parse(const Parse& c, sim::EcfsimOptions& options, std::string& error) {
    std::vector<std::string> words = {"ecfsim"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // The pointers are taken once words is complete, because a later insertion could move the
    // strings. They die with this call, and the tests read the options afterwards, so the options
    // must not point into argv.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    return sim::parseEcfsimOptions(int(argv.size()), argv.data(), c.ptyRefusal, options, error);
}

TEST(EcfsimOptions, EachFaultHasItsMessageAndTheFirstOneWins) {
    using P = sim::EcfsimParse;
    const std::string exactlyOne = "give exactly one of --pty and --tcp HOST:PORT (--help lists the options)";
    // Order decides between faults: --frobnicate ahead of a refused --pty gives the unknown
    // option, and -h ahead of --frobnicate gives help. A --tcp without its value is reported
    // before the choice between --pty and --tcp is judged.
    const std::vector<Parse> cases = {
        {{"--pty"}, nullptr, P::Run, ""},
        {{"--tcp", "127.0.0.1:0"}, kNoPty, P::Run, ""},
        {{}, nullptr, P::Failed, exactlyOne},
        {{"--pty", "--tcp", "127.0.0.1:0"}, nullptr, P::Failed, exactlyOne},
        {{}, kNoPty, P::Failed, "give --tcp HOST:PORT (--help lists the options)"},
        {{"--tcp", "127.0.0.1:0", "--pty"}, kNoPty, P::Failed, kNoPty},
        {{"--frobnicate", "--pty"}, kNoPty, P::Failed, "unknown option --frobnicate (--help lists them)"},
        {{"--pty", "--tcp"}, nullptr, P::Failed, "--tcp needs HOST:PORT"},
        {{"--pty", "--description"}, nullptr, P::Failed, "--description needs a file"},
        {{"--pty", "--log"}, nullptr, P::Failed, "--log needs a file"},
        {{"--pty", "-h", "--frobnicate"}, nullptr, P::Help, ""},
        {{"--help"}, kNoPty, P::Help, ""},
    };
    for (const Parse& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + (c.ptyRefusal ? " without a pty" : ""));
        sim::EcfsimOptions options;
        std::string error;
        EXPECT_EQ(c.outcome, parse(c, options, error));
        EXPECT_EQ(c.error, error);
    }
}

TEST(EcfsimOptions, ValuesAndFlagsAreKept) {
    sim::EcfsimOptions options;
    std::string error;
    const Parse c{
        {"--burst", "--tcp", "[::1]:7000", "--any-address", "--description", "d.json", "--log", "l.txt"},
        kNoPty,
        sim::EcfsimParse::Run,
        ""};
    ASSERT_EQ(sim::EcfsimParse::Run, parse(c, options, error)) << error;
    EXPECT_FALSE(options.pty);
    EXPECT_FALSE(options.pace);
    EXPECT_TRUE(options.anyAddress);
    EXPECT_EQ("[::1]:7000", options.tcp);
    EXPECT_EQ("d.json", options.descriptionFile);
    EXPECT_EQ("l.txt", options.logFile);
    const Parse paced{{"--burst", "--pace", "--pty"}, nullptr, sim::EcfsimParse::Run, ""};
    sim::EcfsimOptions again;
    ASSERT_EQ(sim::EcfsimParse::Run, parse(paced, again, error));
    EXPECT_TRUE(again.pace) << "the last of --burst and --pace counts";
    EXPECT_TRUE(again.pty);
}

TEST(EcfsimOptions, ListenAddressIsHostAndAPortFrom0To65535) {
    struct Case {
        std::string address;
        bool ok;
        std::string host;
        long port;
        std::string error;
    };
    // The last colon splits host from port, so ::1:7000 gives ::1 and 7000, and brackets are
    // dropped from the host. An empty port counts as a missing part, not as a bad number.
    const std::vector<Case> cases = {
        {"127.0.0.1:0", true, "127.0.0.1", 0, ""},
        {"localhost:65535", true, "localhost", 65535, ""},
        {"[::1]:7000", true, "::1", 7000, ""},
        {"::1:7000", true, "::1", 7000, ""},
        {"127.0.0.1", false, "", 0, "bad address 127.0.0.1: expected HOST:PORT"},
        {":7000", false, "", 0, "bad address :7000: expected HOST:PORT"},
        {"127.0.0.1:", false, "", 0, "bad address 127.0.0.1:: expected HOST:PORT"},
        {"h:65536", false, "", 0, "bad address h:65536: the port must be a number from 0 to 65535"},
        {"h:-1", false, "", 0, "bad address h:-1: the port must be a number from 0 to 65535"},
        {"h:70x", false, "", 0, "bad address h:70x: the port must be a number from 0 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::string host, error;
        // -2 lies outside the valid range, so a success that leaves the port unset shows up.
        long port = -2;
        ASSERT_EQ(c.ok, sim::splitListenAddress(c.address, host, port, error));
        EXPECT_EQ(c.error, error);
        if (c.ok) {
            EXPECT_EQ(c.host, host);
            EXPECT_EQ(c.port, port);
        }
    }
}

}  // namespace
