// The bytes of "tavrin.bin" after New, Append(file) and Append(entry) on a small MFD fixture, on
// a virtual machine with a known local date, compared with the bytes the program has always
// written for them (the images below were taken from the program that rewrote the whole file for
// every start sector). Building the profile in memory must not change one byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/common/end_requests.h"
#include "platform/pc/machine.h"
#include "profile/profiler.h"
#include "support/readback_file.h"
#include "support/temp_dir.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const char kSerie[] = "SERIE-EXEMPLO-000001";
const char kMFD[] = "MFD-EXEMPLO-00000001";

Bytes ReadFile(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const char* name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The program's images, as hex.
const char kBuilt[] =
    "53455249452d4558454d504c4f2d30303030303100004d46442d4558454d504c4f2d3030303030303031009448ff4194"
    "48ff410000000064000000d4c60442010003000075000000e4d40442020004000086000000f4e2044203000b00009700"
    "000004f104420400140000a800000014ff04420500270000b9000000240d054206d115ab61";
const char kExtended[] =
    "53455249452d4558454d504c4f2d30303030303100004d46442d4558454d504c4f2d3030303030303031009448ff4194"
    "48ff410000000064000000d4c60442010003000075000000e4d40442020004000086000000f4e2044203000b00009700"
    "000004f104420400140000a800000014ff04420500270000b9000000240d054206000f0000d900000024530a42020012"
    "0000ea00000034610a4203001b00000c010000547d0a4205d1159637";
const char kAppended[] =
    "53455249452d4558454d504c4f2d30303030303100004d46442d4558454d504c4f2d3030303030303031009448ff4194"
    "48ff410000000064000000d4c60442010003000075000000e4d40442020004000086000000f4e2044203000b00009700"
    "000004f104420400140000a800000014ff04420500270000b9000000240d054206000f0000d900000024530a42020012"
    "0000ea00000034610a4203001b00000c010000547d0a420500cdab0032790600008c864707d115d58c";

std::string Hex(const Bytes& b) {
    std::string s;
    char sz[3];
    for (unsigned char c : b) {
        std::snprintf(sz, sizeof sz, "%02x", c);
        s += sz;
    }
    return s;
}

// A download file: the MF part, then `sectors` MFD sectors; the start sectors are at the given
// sector numbers, each with its own COO, date and time and user.
Bytes Download(int sectors, const std::vector<int>& starts, unsigned seed) {
    Bytes d(Profiler::kMFDOffset + sectors * 256 + 100, 0);  // a trailing piece shorter than a sector
    for (size_t i = 0; i < starts.size(); ++i) {
        unsigned char* s = &d[Profiler::kMFDOffset + starts[i] * 256];
        s[0] = 3;
        const unsigned coo = seed + 17 * unsigned(i);
        s[1] = static_cast<unsigned char>(coo);
        s[2] = static_cast<unsigned char>(coo >> 8);
        const unsigned long t = 1107249300UL + 3600UL * (seed + i);
        s[5] = static_cast<unsigned char>(t);
        s[6] = static_cast<unsigned char>(t >> 8);
        s[7] = static_cast<unsigned char>(t >> 16);
        s[8] = static_cast<unsigned char>((t >> 25) & 0x7F);
        s[9] = static_cast<unsigned char>(((t >> 24) & 1) << 7 | ((i + 1) >> 1));
        s[10] = static_cast<unsigned char>(((i + 1) & 1) << 7);
    }
    // Sectors of other types in between.
    for (int n = 0; n < sectors; n += 5)
        if (d[Profiler::kMFDOffset + n * 256] == 0)
            d[Profiler::kMFDOffset + n * 256] = 1;
    return d;
}

class ProfileBytes : public ::testing::Test {
  protected:
    void SetUp() override {
        m_inDir = std::make_unique<test::InDirectory>(m_dir.path());
        ASSERT_TRUE(m_inDir->entered());
        m_machine.setStartDate({2005, 2, 1, 9, 15, 0, 2});
        pc::install(&m_machine);
    }
    void TearDown() override {
        pc::install(nullptr);
        m_inDir.reset();
    }
    test::TempDir m_dir;
    std::unique_ptr<test::InDirectory> m_inDir;
    pc::Machine m_machine{pc::ClockKind::Virtual};
};

TEST_F(ProfileBytes, NewAndBothAppendsWriteTheProgramsOwnBytes) {
    Profiler p;
    WriteFile("whole.mfd", Download(40, {0, 3, 4, 11, 20, 39}, 100));
    ASSERT_TRUE(p.New(kSerie, kMFD, test::ReadBackFile("whole.mfd")));
    EXPECT_EQ(Hex(ReadFile("tavrin.bin")), kBuilt);

    // A partial download: its first start sector is known (the profile's fourth), then two new
    // ones, a known one again (the running address jumps to it), and one more new one.
    Bytes part = Download(30, {2, 6, 9, 15, 22}, 200);
    const Bytes whole = ReadFile("whole.mfd");
    auto copyStart = [&](int from, int to) {
        std::copy(whole.begin() + Profiler::kMFDOffset + from * 256,
                  whole.begin() + Profiler::kMFDOffset + from * 256 + 256,
                  part.begin() + Profiler::kMFDOffset + to * 256);
    };
    copyStart(11, 2);
    copyStart(20, 15);
    WriteFile("part.mfd", part);
    ASSERT_TRUE(p.Append(kSerie, kMFD, test::ReadBackFile("part.mfd")));
    EXPECT_EQ(Hex(ReadFile("tavrin.bin")), kExtended);

    StartSectorInfo s;
    AbsoluteTimeRtc t;
    t = 1200000000UL;
    s.Init(0xABCD00, 424242, t, 7);
    ASSERT_TRUE(p.Append(s));
    EXPECT_EQ(Hex(ReadFile("tavrin.bin")), kAppended);
}

// A signal that comes while a whole MFD is scanned ends the run there, before the profile is
// written: the old profile stays whole.
struct Ended {};
TEST_F(ProfileBytes, PendingEndRequestIsServedDuringTheRebuild) {
    WriteFile("whole.mfd", Download(40, {0, 3, 4, 11, 20, 39}, 100));
    WriteFile("tavrin.bin", Bytes{'o', 'l', 'd'});
    pc::setEndHandler([](pc::EndCause, int) { throw Ended{}; });
    pc::requestEnd(pc::EndCause::Signal, 2);
    Profiler p;
    EXPECT_THROW(p.New(kSerie, kMFD, test::ReadBackFile("whole.mfd")), Ended);
    EXPECT_EQ(ReadFile("tavrin.bin"), (Bytes{'o', 'l', 'd'}));
    pc::setEndHandler(nullptr);
}

}  // namespace
