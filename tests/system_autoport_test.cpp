// TAVRIN_COM1=auto on the virtual clock: the whole program in this process, the candidates of
// TAVRIN_AUTO_PORTS being lines of kinds this test registers: a port that cannot be opened (held by
// another program), a silent one, and the simulated printer. And the host's list on Linux, from a
// /dev and a /sys laid out in a temporary folder: its order, and a /dev/serial/by-id/ link and the
// ttyUSB it leads to tried once.
//
// What it proves: the ports are tried in order and the first that answers is used, stderr naming
// it; a port that answers not is sent the connection test's frame and nothing else, and is closed
// before the next is tried; the same port named twice is tried once; none answering ends with
// status 3, nothing on stdout, no output file and one line listing each port with what it met; the
// report names the port used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "front/mfdexit.h"
#include "front/runreport.h"
#include "front/tavrin.h"
#include "platform/host/ports.h"
#include "platform/pc/machine.h"
#include "platform/pc/port_search.h"
#include "platform/posix/port_list.h"
#include "sim/printer_line.h"
#include "stream/dosoutputstream.h"
#include "support/tavrin_in_process.h"
#include "support/temp_dir.h"

namespace {

// What the silent ports were sent, and how many of them are open.
std::vector<std::string> g_silentSent;
int g_silentOpen = 0;
int g_printerOpens = 0;
int g_silentOpenWhenPrinterOpened = -1;

// A port with nothing behind it: it takes what is sent and never answers.
class SilentLine : public pc::Line {
  public:
    explicit SilentLine(std::string name) : m_name(std::move(name)) {
        ++g_silentOpen;
        g_silentSent.emplace_back();
    }
    ~SilentLine() override { --g_silentOpen; }
    void configure(const pc::LineSettings&, pc::Micros) override {}
    void transmit(unsigned char byte, pc::Micros) override { g_silentSent.back().push_back(char(byte)); }
    bool receive(pc::Micros, unsigned char&, pc::Micros&) override { return false; }
    pc::Micros nextEvent(pc::Micros) override { return pc::kNever; }
    std::string name() const override { return m_name; }

  private:
    std::string m_name;
};

// The connection test as it goes out: STX, length, ESC DC3, checksum.
const std::string kConnectionTestFrame("\x02\x04\x00\x1b\x13\x2e\x00", 7);

class AutoPort : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pc::registerLineKind(
            "silent",
            [](const std::string& argument, std::string&) -> std::unique_ptr<pc::Line> {
                return std::make_unique<SilentLine>("silent:" + argument);
            },
            true);
        pc::registerLineKind(
            "held",
            [](const std::string&, std::string& error) -> std::unique_ptr<pc::Line> {
                error = "in use by another program: minicom (pid 42)";
                return nullptr;
            },
            true);
        pc::registerLineKind(
            "printer",
            [](const std::string&, std::string&) -> std::unique_ptr<pc::Line> {
                ++g_printerOpens;
                g_silentOpenWhenPrinterOpened = g_silentOpen;
                return std::make_unique<sim::PrinterLine>(sim::defaultPrinter(), "printer");
            },
            true);
    }
    void SetUp() override {
        g_silentSent.clear();
        g_silentOpen = 0;
        g_printerOpens = 0;
        g_silentOpenWhenPrinterOpened = -1;
        ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
        ::setenv("TAVRIN_REPORT", "report.json", 1);
        m_machine = std::make_unique<pc::Machine>(pc::ClockKind::Virtual);
        m_machine->wire(1, pc::kAutoWiring);
        pc::install(m_machine.get());
        InstallRunReport(nullptr);
        SetProcessEnd(test::ThrowProcessEnd);
    }
    void TearDown() override {
        ::unsetenv("TAVRIN_AUTO_PORTS");
        ::unsetenv("TAVRIN_REPORT");
        SetProcessEnd(nullptr);
        SetExitRoutine(nullptr);
        pc::install(nullptr);
        EXPECT_EQ(::chdir(m_home.c_str()), 0);
    }

    // `tavrin COM1 out.mf 3` with TAVRIN_AUTO_PORTS=ports: its status, stdout and stderr.
    int Run(const char* ports) {
        ::setenv("TAVRIN_AUTO_PORTS", ports, 1);
        return test::RunMfInProcess(out, err);
    }

    std::string out, err;
    test::TempDir m_dir;
    std::string m_home = test::CurrentDir();
    std::unique_ptr<pc::Machine> m_machine;
};

TEST_F(AutoPort, TheFirstPortThatAnswersIsUsedAndTheOthersAreClosedFirst) {
    ASSERT_EQ(Run("held:a, silent:b,printer,silent:c"), 0) << err;
    EXPECT_EQ(err, "tavrin: COM1: the printer answered on printer\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(m_dir.read("TAVRIN.RET"), "0");
    EXPECT_EQ(m_dir.read("out.mf").size(), 524288u);
    // The silent port had the connection test and nothing more, and was closed before the printer's
    // port was opened; the port after the printer's was never opened.
    ASSERT_EQ(g_silentSent.size(), 1u);
    EXPECT_EQ(g_silentSent[0], kConnectionTestFrame);
    EXPECT_EQ(g_silentOpenWhenPrinterOpened, 0);
    EXPECT_EQ(g_printerOpens, 1);
    EXPECT_NE(m_dir.read("report.json").find("\"port\": \"printer\""), std::string::npos)
        << m_dir.read("report.json");
}

TEST_F(AutoPort, NoneAnsweringEndsWithStatus3AndTheListOfWhatWasTried) {
    // The same port named twice is tried once.
    ASSERT_EQ(Run("held:a,silent:b,silent:b,,nowhere:x"), 3);
    EXPECT_EQ(err,
              "tavrin: COM1: the printer answered on none of the ports tried (status 3): held:a (in use by "
              "another program: minicom (pid 42)); silent:b (no answer); nowhere:x (no such device)\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(m_dir.read("TAVRIN.RET"), "3");
    EXPECT_FALSE(m_dir.exists("out.mf"));
    ASSERT_EQ(g_silentSent.size(), 1u);
    EXPECT_EQ(g_silentSent[0], kConnectionTestFrame);
    EXPECT_EQ(g_silentOpen, 0);
}

TEST_F(AutoPort, AnEmptyListSaysThereWasNothingToTry) {
    EXPECT_EQ(Run(" , "), 3);
    EXPECT_EQ(err, "tavrin: COM1: TAVRIN_COM1=auto found no serial port to try (status 3)\n");
    EXPECT_EQ(m_dir.read("TAVRIN.RET"), "3");
}

// The host's list on Linux: the by-id links first, then ttyUSB, ttyACM and ttyS in number order,
// no ttyS without a UART; a by-id link and the ttyUSB it leads to are one port, tried by its link.
TEST(HostPorts, LinuxOrderAndOneDeviceUnderTwoNamesTriedOnce) {
    test::TempDir dir;
    const std::string dev = dir.file("dev"), sys = dir.file("sys");
    std::filesystem::create_directories(dev + "/serial/by-id");
    for (const char* name :
         {"ttyUSB10", "ttyUSB2", "ttyUSB0", "ttyACM0", "ttyS1", "ttyS0", "ttyUSBx", "tty0", "ttyS2"})
        dir.write(std::string("dev/") + name, "");
    std::filesystem::create_symlink("../../ttyUSB2", dev + "/serial/by-id/usb-Maker_B-if00-port0");
    std::filesystem::create_symlink("../../ttyUSB0", dev + "/serial/by-id/usb-Maker_A-if00-port0");
    // ttyS1 has no UART behind it (type 0); ttyS2's type cannot be read, so its open will tell.
    for (const auto& type : {std::make_pair("ttyS0", "4\n"), std::make_pair("ttyS1", "0\n")}) {
        std::filesystem::create_directories(sys + "/class/tty/" + type.first);
        dir.write(std::string("sys/class/tty/") + type.first + "/type", type.second);
    }
    const std::vector<std::string> listed = pc::hostline::serialPortsIn(dev, sys);
    const std::vector<std::string> expected = {
        dev + "/serial/by-id/usb-Maker_A-if00-port0",
        dev + "/serial/by-id/usb-Maker_B-if00-port0",
        dev + "/ttyUSB0",
        dev + "/ttyUSB2",
        dev + "/ttyUSB10",
        dev + "/ttyACM0",
        dev + "/ttyS0",
        dev + "/ttyS2",
    };
    EXPECT_EQ(listed, expected);
    const std::vector<std::string> tried = pc::withoutRepeats(listed, pc::host::portDevice);
    const std::vector<std::string> once = {
        dev + "/serial/by-id/usb-Maker_A-if00-port0",
        dev + "/serial/by-id/usb-Maker_B-if00-port0",
        dev + "/ttyUSB10",
        dev + "/ttyACM0",
        dev + "/ttyS0",
        dev + "/ttyS2",
    };
    EXPECT_EQ(tried, once);
}

}  // namespace
