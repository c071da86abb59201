// The command line of the built program: every case runs in a fresh directory with the ports
// wired to nothing (rejections) or to the simulated printer (downloads), and is judged by its
// standard output, exit code, TAVRIN.RET and the files left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "front/tavrin.h"
#include "platform/pc/machine.h"
#include "support/child_process.h"
#include "support/run_binary.h"

namespace {

const std::string kUsage =
    "TAVRIN [COM] [IRQ] [File Output] [Tipo Download] [Parametro Inicial]\n"
    "       [Parametro Final] [Usuario] \n\n"
    "COM                Porta serial onde a impressora esta conectada. Ex: COM1\n"
    "IRQ                Numero da IRQ utilizada pela COM. Ex: 4\n"
    "                     (Obrigatorio se a COM nao utilizar a IRQ default:\n"
    "                     COM1 e COM3 -> IRQ 4, COM2 e COM4 -> IRQ 3)\n"
    "File Output        Arquivo a ser gerado. Ex: Download.MF, Download.MFD\n"
    "Tipo Download      Download da MF (Memoria Fiscal) ou MFD (Memoria Fita Detalhe)\n"
    "                     0 - download MFD total\n"
    "                     1 - download MFD por data\n"
    "                     2 - download MFD por COO\n"
    "                     3 - download MF\n"
    "Parametro Inicial  Data inicial (DDMMAA) ou COO inicial (com ate 6 digitos).\n"
    "                     (Obrigatorio se o tipo de download for por data ou COO)\n"
    "Parametro Final    Data final (DDMMAA) ou COO final (com ate 6 digitos).\n"
    "                     (Obrigatorio se o tipo de download for por data ou COO)\n"
    "Usuario            Numero de ordem do proprietario do ECF com ate 3 digitos\n"
    "                     (Obrigatorio se o tipo de download for por COO)\n\n";
const std::string kSyntax = "A sintaxe do comando esta incorreta\n\n\n";
const std::string kNoType = "A sintaxe do comando esta incorreta. Nao foi informado o tipo de download\n\n\n";
const std::string kBadName = "Nome de arquivo invalido.\r\n";
const std::string kOld = "old contents";

struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
    std::vector<std::string> present = {};           // files that must exist afterwards
    std::vector<std::string> absent = {};            // files that must not
    std::map<std::string, std::string> before = {};  // files created before the run
};

void Check(const Case& c) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const auto& f : c.before)
        dir.write(f.first, f.second);
    std::string label;
    for (const std::string& a : c.args)
        label += " '" + a.substr(0, 40) + "'";
    test::RunResult r = test::RunBinary(TAVRIN_BINARY, c.args, dir.path());
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(dir.read("TAVRIN.RET"), std::to_string(c.code)) << label;
    EXPECT_FALSE(dir.exists("TAVRIN.TMP")) << label;
    for (const std::string& f : c.present)
        EXPECT_TRUE(dir.exists(f)) << label << ": " << f;
    for (const std::string& f : c.absent)
        EXPECT_FALSE(dir.exists(f)) << label << ": " << f;
}

TEST(CommandLine, RequestsAndSyntax) {
    const Case cases[] = {
        {{}, kUsage, 4},
        {{"/?"}, kUsage, 0},
        {{"-h"}, kUsage, 0},
        {{"/x"}, kSyntax + kUsage, 4},
        {{"/v"}, "\nTavrin versao 1.10\n", 0},
        {{"/V", "more"}, "\nTavrin versao 1.10\n", 0},
        {{"xpbin"}, kSyntax + kUsage, 4},
        {{"xpbin", ""}, kSyntax + kUsage, 4},
        {{"xpbin", ""}, kSyntax + kUsage, 4, {}, {}, {{"tavrin.bin", kOld}}},  // even with a profile
        {{"xpbin", "dump.txt"}, kSyntax + kUsage, 4, {}, {"dump.txt"}},        // no profile
        {{"COM1", "out", "0", "1", "2", "3", "4", "5"}, "\n" + kSyntax + kUsage, 4},
        {{"COM1", "out", "2", "1", "9", "5", "x"}, "\n" + kSyntax + kUsage, 4},  // 7, no IRQ
        {{"COM1", "123", "0"}, kNoType + kUsage, 4},
        {{"COM1", "", "0"}, kNoType + kUsage, 4},  // an empty second argument is an IRQ
    };
    for (const Case& c : cases)
        Check(c);
}

TEST(CommandLine, PortAndType) {
    const Case cases[] = {
        {{"COM12", "out.mfd", "0"}, "Porta de comunicacao invalida: COM12\n", 5},
        {{"lpt1", "out.mfd", "0"}, "Porta de comunicacao invalida: LPT1\n", 5},
        // The type is judged by its length before the output file is touched...
        {{"COM1", "out.mfd", "31"},
         "Tipo de download invalido: 31\n",
         6,
         {"out.mfd"},
         {},
         {{"out.mfd", kOld}}},
        // ...and by its value after the disk was tested beside it: the file is left as it was.
        {{"COM1", "out.mfd", "7"}, "Tipo de download invalido: 7\n", 6, {"out.mfd"}, {}, {{"out.mfd", kOld}}},
        {{"COM1", "4", "out.mfd", "9"}, "Tipo de download invalido: 9\n", 6, {}, {"out.mfd"}},
    };
    for (const Case& c : cases)
        Check(c);
}

// A run that ends before its transfer begins, for its arguments, its wiring or the printer's
// answer, leaves the file that was at the output name byte for byte as it was, with nothing
// beside it.
TEST(CommandLine, RejectedRunsLeaveAnEarlierOutputFileAsItWas) {
    struct Row {
        std::vector<std::string> args;  // after "COM1 p.mf"
        std::string wiring;             // COM1's; "printer.json" holds `faults`
        const char* faults;
        int code;
    };
    const Row rows[] = {
        {{"3"}, "none", "", 3},
        {{"3"}, "/nonexistent/ttyS9", "", 3},
        {{"3"}, "sim:printer.json", R"([{"kind": "unanswered", "times": 5}])", 3},
        {{"0"}, "sim:printer.json", R"([{"kind": "query_nak", "command": "model"}])", 3},
        {{"3"}, "sim:printer.json", R"([{"kind": "refuse_command", "command": "mf"}])", 1},
        {{"7"}, "sim", "", 6},
        {{"1", "320105", "311205"}, "sim", "", 7},
        {{"1", "010205", "310105"}, "sim", "", 8},
        {{"2", "1x", "2", "1"}, "sim", "", 9},
        {{"2", "1", "2", "1000"}, "sim", "", 10},
        {{"2", "5", "2", "1"}, "sim", "", 11},
    };
    const std::string kPrecious = "precious: yesterday's download";
    for (const Row& row : rows) {
        std::vector<std::string> args = {"COM1", "p.mf"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::string label = row.wiring + " " + row.faults;
        for (const std::string& a : args)
            label += " " + a;
        SCOPED_TRACE(label);
        test::TempDir dir;
        dir.write("p.mf", kPrecious);
        ASSERT_EQ(chmod(dir.file("p.mf").c_str(), 0640), 0);
        struct stat before;
        ASSERT_EQ(stat(dir.file("p.mf").c_str(), &before), 0);
        if (*row.faults)
            dir.write("printer.json", std::string(R"({"faults": )") + row.faults + "}");
        const test::RunResult r = test::RunBinary(TAVRIN_BINARY, args, dir.path(), {{1, row.wiring}});
        EXPECT_EQ(r.code, row.code) << r.out;
        EXPECT_EQ(dir.read("TAVRIN.RET"), std::to_string(row.code));
        EXPECT_TRUE(dir.read("p.mf") == kPrecious) << dir.read("p.mf").size() << " bytes";
        struct stat after;
        ASSERT_EQ(stat(dir.file("p.mf").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 0777, 0640u);
        const test::RunResult listing = test::RunBinary("/bin/ls", {"-A"}, dir.path());
        EXPECT_EQ(listing.out, std::string("TAVRIN.RET\np.mf\n") + (*row.faults ? "printer.json\n" : ""));
    }
}

TEST(CommandLine, DatesAreCheckedAfterTheFileTest) {
    auto dates = [](std::string a, std::string b) {
        std::vector<std::string> v = {"COM1", "out.mfd", "1", a};
        if (!b.empty())
            v.push_back(b);
        return v;
    };
    const Case cases[] = {
        {dates("010105", "311204"),
         "Data inicial (01/01/2005) posterior a data final (31/12/2004)\n",
         8,
         {},
         {"out.mfd"}},
        {dates("320105", "311205"), "Data inicial invalida (32/01/2005)\n", 7},
        {dates("001205", "311205"), "Data inicial invalida (00/12/2005)\n", 7},
        {dates("011305", "311205"), "Data inicial invalida (01/13/2005)\n", 7},
        {dates("010005", "311205"), "Data inicial invalida (01/00/2005)\n", 7},
        {dates("010205", "310105"), "Data inicial (01/02/2005) posterior a data final (31/01/2005)\n", 8},
        {dates("020105", "010105"), "Data inicial (02/01/2005) posterior a data final (01/01/2005)\n", 8},
        // Equal dates pass, and the download starts (no printer on this port).
        {dates("010105", "010105"), "", 3},
        {dates("010105", "320105"), "Data final invalida (32/01/2005)\n", 7},
        {dates("01015", "311205"), "Data invalida\n", 7},
        {dates("0101050", "311205"), "Data invalida\n", 7},
        {dates("010105", ""), "Data invalida\n", 7},
        // Only digits may reach the printer's command.
        {dates("01a105", "311205"), "Data invalida\n", 7},
        {dates("010105", "31-205"), "Data invalida\n", 7},
        {dates("+10105", "311205"), "Data invalida\n", 7},
    };
    for (const Case& c : cases)
        Check(c);
}

TEST(CommandLine, CooAndUser) {
    auto coo = [](std::vector<std::string> params) {
        std::vector<std::string> v = {"COM1", "out.mfd", "2"};
        v.insert(v.end(), params.begin(), params.end());
        return v;
    };
    const Case cases[] = {
        {coo({}), "COO invalido\n", 9},
        {coo({"1"}), "COO invalido\n", 9},
        {coo({"1", "9"}), "Usuario invalido\n", 10},
        {coo({"1", "9", "1000"}), "Usuario invalido\n", 10},
        {coo({"1", "9", "-1"}), "Usuario invalido\n", 10},
        {coo({"1", "9", "1a"}), "Usuario invalido\n", 10},
        {coo({"1", "9", ""}), "Usuario invalido\n", 10},
        {coo({"20", "10", "1"}), "COO inicial maior que COO final\n", 11},
        {coo({"5", "5", "1"}), "", 3},  // equal COOs pass (no printer on this port)
        {coo({"1", "1000000", "1"}), "COO invalido\n", 9},
        {coo({"-1", "5", "1"}), "COO invalido\n", 9},
        {coo({"1x", "5", "1"}), "COO invalido\n", 9},
        {coo({"1", "99999999999999999999", "1"}), "COO invalido\n", 9},
    };
    for (const Case& c : cases)
        Check(c);
}

TEST(CommandLine, OutputNamesThatCannotBeCreated) {
    // 1024 characters whose first 1023 name the file "x" here: the cut name must not be used.
    std::string longName;
    for (int i = 0; i < 511; ++i)
        longName += "./";
    longName += "xy";
    const Case cases[] = {
        {{"COM1", "missing/out.mfd", "3"}, kBadName, 2, {}, {"missing"}},
        {{"COM1", longName, "3"}, kBadName, 2, {}, {"x", "xy"}},
        // The program's own work files here: the download would be lost to them.
        {{"COM1", "TAVRIN.TMP", "3"}, kBadName, 2},
        {{"COM1", "TAVRIN.RET", "3"}, kBadName, 2},
        {{"COM1", "tavrin.bin", "3"}, kBadName, 2, {"tavrin.bin"}, {}, {{"tavrin.bin", kOld}}},
        {{"COM1", "./tav.tmp", "0"}, kBadName, 2, {}, {"tav.tmp"}},
        {{"COM1", "Tavrin.Bin", "3"}, kBadName, 2, {}, {"Tavrin.Bin"}},  // the same file on DOS
    };
    for (const Case& c : cases)
        Check(c);
}

// The program's own files by other names: the profile must survive, TAVRIN.RET must be this run's.
// Each case runs twice, as a download and as a profile dump.
TEST(CommandLine, OutputNamesThatLeadToTheProgramsOwnFiles) {
    const std::vector<std::string> names = {"tavrin.bin", "TAVRIN.RET",        "TAVRIN.TMP", "tav.tmp",
                                            "TAVRIN.BIN", "sub/../tavrin.bin", "link",       "hard",
                                            "dangling",   "here/tavrin.bin",   "sub/up"};
    for (bool dump : {false, true}) {
        for (const std::string& name : names) {
            test::TempDir dir;
            dir.write("tavrin.bin", kOld);
            ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
            ASSERT_EQ(symlink("tavrin.bin", dir.file("link").c_str()), 0);
            ASSERT_EQ(link(dir.file("tavrin.bin").c_str(), dir.file("hard").c_str()), 0);
            ASSERT_EQ(symlink("TAVRIN.RET", dir.file("dangling").c_str()), 0);
            ASSERT_EQ(symlink(".", dir.file("here").c_str()), 0);
            ASSERT_EQ(symlink("../TAVRIN.TMP", dir.file("sub/up").c_str()), 0);
            std::vector<std::string> args = {"xpbin", name};
            if (!dump)
                args = {"COM1", name, "3"};
            const std::string label = args[0] + " " + name;
            args.insert(args.begin(), TAVRIN_BINARY);
            test::ChildProcess r(args, dir.path(), {"TAVRIN_COM1=sim"});
            ASSERT_TRUE(r.finish(30000)) << label;
            EXPECT_EQ(r.out, kBadName) << label;
            // It says why, as a name that cannot be created does.
            EXPECT_EQ(r.err, "tavrin: " + name + ": one of the program's own work files\n") << label;
            EXPECT_EQ(r.code, 2) << label;
            EXPECT_EQ(dir.read("TAVRIN.RET"), "2") << label;
            EXPECT_EQ(dir.read("tavrin.bin"), kOld) << label;
        }
    }
    // The same names in another directory are ordinary files, also by a link from there.
    test::TempDir dir;
    dir.write("tavrin.bin", kOld);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("tavrin.bin", dir.file("sub/link").c_str()), 0);
    test::RunResult r = test::RunBinary(TAVRIN_BINARY, {"xpbin", "sub/link"}, dir.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(dir.read("sub/tavrin.bin").find("Numero de Serie:"), std::string::npos);
    EXPECT_EQ(dir.read("tavrin.bin"), kOld);
    std::remove(dir.file("sub/link").c_str());
    std::remove(dir.file("sub/tavrin.bin").c_str());
    r = test::RunBinary(TAVRIN_BINARY, {"xpbin", "sub/tavrin.bin"}, dir.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(dir.read("sub/tavrin.bin").find("Numero de Serie:"), std::string::npos);
    r = test::RunBinary(TAVRIN_BINARY, {"COM1", "sub/TAVRIN.RET", "3"}, dir.path(), {{1, "sim"}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("sub/TAVRIN.RET").size(), 524288u);
}

// A dump that could not be written whole is a name that could not be created: status 2, never a
// 0 for a file that does not hold the profile.
TEST(CommandLine, ProfileDumpThatCannotBeWrittenGivesStatus2) {
    test::TempDir dir;
    dir.write("tavrin.bin", kOld);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    for (const char* name : {"/nonexistent/dump.txt", "/dev/full", "fifo"}) {
        test::RunResult r = test::RunBinary(TAVRIN_BINARY, {"xpbin", name}, dir.path());
        EXPECT_EQ(r.out, kBadName) << name;
        EXPECT_EQ(r.code, 2) << name;
        EXPECT_EQ(dir.read("TAVRIN.RET"), "2") << name;
    }
}

// A name that exists but is not a regular file is refused before anything is opened, and left as it
// was: the file test would otherwise remove a device node (or block on a FIFO, see the stream's tests).
TEST(CommandLine, OutputNamesThatAreNotRegularFiles) {
    test::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0755), 0);
    dir.write("subdir/keep", kOld);
    test::RunResult r = test::RunBinary(TAVRIN_BINARY, {"COM1", "subdir", "3"}, dir.path(), {{1, "sim"}});
    EXPECT_EQ(r.out, kBadName);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(dir.read("subdir/keep"), kOld);

    // The null device's numbers; creating a node needs the right to, which a test may not have.
    if (mknod(dir.file("nulldev").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod not permitted here";
    r = test::RunBinary(TAVRIN_BINARY, {"COM1", "nulldev", "3"}, dir.path(), {{1, "sim"}});
    EXPECT_EQ(r.out, kBadName);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(dir.read("TAVRIN.RET"), "2");
    struct stat st;
    ASSERT_EQ(lstat(dir.file("nulldev").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Downloads from the simulated printer: the port text (upper-cased), the IRQ and the type reach
// the right operation. An MF file is 524288 bytes; an MFD download holds the MF and more.
TEST(CommandLine, DispatchReachesThePrinter) {
    struct Download {
        std::vector<std::string> args;
        int com;  // the port wired to the simulated printer
        int code;
        bool mfd;  // an MFD download (larger than the MF) rather than the MF
    };
    const Download cases[] = {
        {{"com2", "out", "3"}, 2, 0, false},
        {{"COM1", "4", "out", "3"}, 1, 0, false},
        {{"COM1", "3", "out", "3"}, 1, 3, false},  // COM1's card is on IRQ 4: no answer
        {{"COM1", "0004", "out", "3"}, 1, 0, false},
        {{"COM1", "65535", "out", "3"}, 1, 0, false},  // 0xFFFF: the port's default
        // More than 16 bits names no IRQ, whatever the low 16 bits (4 and 0xFFFF here) would say.
        {{"COM1", "65540", "out", "3"}, 1, 3, false},
        {{"COM1", "131071", "out", "3"}, 1, 3, false},
        {{"COM1", "99999999999999999999999999", "out", "3"}, 1, 3, false},
        {{"COM3", "out", "0"}, 3, 0, true},
        {{"COM1", "out", "x"}, 1, 0, true},  // not a digit: type 0
        {{"COM1", "out", ""}, 1, 0, true},   // empty: type 0
        {{"COM1", "out", "1", "010105", "311299"}, 1, 0, true},
        {{"COM1", "4", "out", "2", "1", "9", "5"}, 1, 0, true},
        {{"xcom", "out", "3"}, 1, 3, false},  // passes the port test, no such port
    };
    for (const Download& c : cases) {
        test::TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        std::string label;
        for (const std::string& a : c.args)
            label += " '" + a + "'";
        test::RunResult r = test::RunBinary(TAVRIN_BINARY, c.args, dir.path(), {{c.com, "sim"}});
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.code, c.code) << label;
        EXPECT_EQ(dir.read("TAVRIN.RET"), std::to_string(c.code)) << label;
        if (c.code != 0)
            continue;
        std::size_t size = dir.read("out").size();
        if (c.mfd)
            EXPECT_GT(size, 524288u) << label;
        else
            EXPECT_EQ(size, 524288u) << label;
    }
}

TEST(ResultFile, ReplacesOldFilesAndSurvivesAnUnwritableResultName) {
    // An old TAVRIN.RET is replaced; an old TAVRIN.TMP, whatever it is, is not the program's any
    // more and is left alone.
    Check({{"/v"}, "\nTavrin versao 1.10\n", 0, {}, {}, {{"TAVRIN.RET", "12345"}}});
    test::TempDir fifo;
    ASSERT_EQ(mkfifo(fifo.file("TAVRIN.TMP").c_str(), 0644), 0);
    test::RunResult v = test::RunBinary(TAVRIN_BINARY, {"/v"}, fifo.path());
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(fifo.read("TAVRIN.RET"), "0");

    // TAVRIN.RET cannot be replaced (a directory stands there): the exit code still says the
    // status, and nothing else is printed on stdout.
    test::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("TAVRIN.RET").c_str(), 0755), 0);
    dir.write("TAVRIN.RET/keep", "x");
    test::RunResult r = test::RunBinary(TAVRIN_BINARY, {"/v"}, dir.path());
    EXPECT_EQ(r.out, "\nTavrin versao 1.10\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("TAVRIN.RET/keep"), "x");
}

// Runs "tavrin /v" in-process on a machine that reports `heap` bytes of far heap.
[[noreturn]] void RunVersionWithHeap(const std::string& dir, unsigned long heap) {
    if (chdir(dir.c_str()) != 0)
        _exit(99);
    if (!std::freopen("stdout", "wb", stdout))
        _exit(98);
    static pc::Machine machine(pc::ClockKind::Virtual);
    machine.setFarHeap(heap);
    pc::install(&machine);
    char name[] = "tavrin";
    char arg[] = "/v";
    char* argv[] = {name, arg, nullptr};
    RunTavrin(2, argv);
}

// The memory test comes before everything else, also before the version request.
TEST(Memory, TooLittleFreeHeapEndsWithStatus12) {
    test::TempDir low;
    EXPECT_EXIT(RunVersionWithHeap(low.path(), 102399), ::testing::ExitedWithCode(12), "");
    EXPECT_EQ(low.read("stdout"), "Mem\xF3ria dispon\xEDvel menor que 100kbytes.\r\n");
    EXPECT_EQ(low.read("TAVRIN.RET"), "12");

    test::TempDir enough;
    EXPECT_EXIT(RunVersionWithHeap(enough.path(), 102400), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(enough.read("stdout"), "\nTavrin versao 1.10\n");
    EXPECT_EQ(enough.read("TAVRIN.RET"), "0");
}

}  // namespace
