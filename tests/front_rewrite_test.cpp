// Crash safety of the two files every run may rewrite, "tavrin.bin" and "TAVRIN.RET", each through
// a unique temporary file: the file seam (platform/host/file_faults.h) fails the N-th disk operation of one
// rewrite (the temporary file's creation, its write, its fsync, its close, the rename, the
// directory's fsync), for every N until the rewrite runs clean, and after each failure the file
// must be the old one or the new one, whole, with the result saying so where a caller looks at
// it, and no temporary file left. A second pass ends the process at the N-th operation instead,
// as a crash or a power cut would.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "front/mfdexit.h"
#include "platform/host/file_faults.h"
#include "platform/pc/machine.h"
#include "profile/profiler.h"
#include "stream/dosoutputstream.h"
#include "support/readback_file.h"
#include "support/run_binary.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const char kSerie[] = "VT4100000000000123";
const char kMFD[] = "MFD0000000000000456";

// The fault routine: counts the operations and fails (or ends the process at) the N-th.
long operations = 0;
long failAt = 0;
bool crash = false;
bool CountedFault() {
    if (++operations != failAt)
        return false;
    if (crash)
        _exit(99);
    return true;
}

struct ProcessEnded {
    int code;
};
void ThrowEnd(int ret) {
    throw ProcessEnded{ret};
}

class Rewrite : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(getcwd(m_home, sizeof m_home), m_home);
        ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
        pc::install(&m_machine);
        pc::setFileFault(CountedFault);
        failAt = 0;
    }
    void TearDown() override {
        pc::setFileFault(nullptr);
        SetExitRoutine(nullptr);
        SetProcessEnd(nullptr);
        pc::install(nullptr);
        EXPECT_EQ(chdir(m_home), 0);
    }

    Bytes Read(const char* name) {
        std::string s = m_dir.read(name);
        return Bytes(s.begin(), s.end());
    }
    void Write(const char* name, const Bytes& b) { m_dir.write(name, std::string(b.begin(), b.end())); }
    bool Exists(const char* name) { return m_dir.exists(name); }
    // The names in the directory other than the given ones (temporary files left behind).
    std::vector<std::string> Others(const std::vector<std::string>& known) {
        std::vector<std::string> others;
        DIR* dir = opendir(m_dir.path().c_str());
        while (dirent* e = dir ? readdir(dir) : nullptr) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && std::find(known.begin(), known.end(), name) == known.end())
                others.push_back(name);
        }
        if (dir)
            closedir(dir);
        return others;
    }

    // Runs `rewrite` with the N-th operation failing, for N = 1, 2, ... until a run reaches no
    // N-th operation; `check` judges every run (N = 0 is the clean one). Returns the operations
    // of the clean run.
    long ForEveryFailure(const std::function<void()>& reset, const std::function<bool()>& rewrite,
                         const std::function<void(long n, bool result)>& check) {
        for (long n = 1;; ++n) {
            reset();
            operations = 0;
            failAt = n;
            const bool result = rewrite();
            if (operations < n) {
                check(0, result);
                return operations;
            }
            SCOPED_TRACE("operation " + std::to_string(n) + " failed");
            check(n, result);
        }
    }

    // The profile of this printer with the given entries, as Create and Append write it now.
    Bytes ProfileWith(const std::vector<StartSectorInfo>& entries) {
        failAt = 0;
        Profiler p;
        EXPECT_TRUE(p.Create(kSerie, kMFD));
        for (const StartSectorInfo& s : entries)
            EXPECT_TRUE(p.Append(s));
        return Read(Profiler::m_szFilename);
    }
    static StartSectorInfo Entry(unsigned long address, unsigned long coo, unsigned long seconds) {
        StartSectorInfo s;
        AbsoluteTimeRtc t;
        t = seconds;
        s.Init(address, coo, t, 1);
        return s;
    }

    test::TempDir m_dir;
    char m_home[4096];
    pc::Machine m_machine{pc::ClockKind::Virtual};
};

TEST_F(Rewrite, ProfileAppendCreateAndBothScansLeaveTheOldOrTheNewProfile) {
    const std::vector<StartSectorInfo> old = {Entry(0, 10, 1000000), Entry(0x1200, 20, 2000000)};
    const Bytes oldImage = ProfileWith(old);
    std::vector<StartSectorInfo> more = old;
    more.push_back(Entry(0x2400, 30, 3000000));
    const Bytes newImage = ProfileWith(more);
    Profiler profile;
    const std::vector<std::string> kept = {Profiler::m_szFilename, "whole.mfd"};
    auto reset = [&] { Write(Profiler::m_szFilename, oldImage); };
    // A failure up to the rename leaves the old file; the directory's fsync failing after the
    // rename leaves the new one, and the result still says the rewrite failed.
    auto oldOrNew = [&](const Bytes& expectedNew) {
        return [&, expectedNew](long n, bool result) {
            const Bytes now = Read(Profiler::m_szFilename);
            EXPECT_TRUE(now == oldImage || now == expectedNew);
            if (result) {
                EXPECT_EQ(now, expectedNew);
            }
            EXPECT_EQ(n == 0, result);
            EXPECT_TRUE(Others(kept).empty());
        };
    };

    // Append(s): create, write, fsync, close, rename, fsync of the directory.
    EXPECT_EQ(ForEveryFailure(
                  reset, [&] { return profile.Append(more.back()); }, oldOrNew(newImage)),
              6);

    // Create over an old profile.
    const Bytes emptyImage = ProfileWith({});
    EXPECT_EQ(ForEveryFailure(
                  reset, [&] { return profile.Create(kSerie, kMFD); }, oldOrNew(emptyImage)),
              6);

    // New and Append(file) write the profile once: after any failure the file is the old
    // profile or the whole new one, and the result is false.
    Bytes download(Profiler::kMFDOffset + 12 * 256, 0);
    const unsigned long sectors[] = {0, 3, 7, 10};
    for (size_t i = 0; i < 4; ++i) {
        unsigned char* s = &download[Profiler::kMFDOffset + sectors[i] * 256];
        s[0] = 3;
        s[1] = static_cast<unsigned char>(40 + i);          // COO
        s[5] = static_cast<unsigned char>(0x10 * (i + 1));  // date and time, low bits
        s[7] = 0x40;
    }
    Write("whole.mfd", download);
    failAt = 0;
    test::ReadBackFile wholeFile("whole.mfd");
    auto entriesOf = [&](std::vector<DWORD>& addresses) {
        Profiler reader;
        if (!reader.Open(kSerie, kMFD))
            return false;
        for (WORD i = 0; i < reader.GetItems(); ++i, reader.MoveNext())
            addresses.push_back(reader.GetStartSectorInfo()->GetAddress());
        reader.Close();
        return true;
    };
    EXPECT_EQ(ForEveryFailure(
                  reset, [&] { return profile.New(kSerie, kMFD, wholeFile); },
                  [&](long n, bool result) {
                      EXPECT_TRUE(Others(kept).empty());
                      EXPECT_EQ(result, n == 0);
                      if (Read(Profiler::m_szFilename) == oldImage)
                          return;
                      std::vector<DWORD> addresses;
                      ASSERT_TRUE(entriesOf(addresses));
                      ASSERT_EQ(addresses.size(), 4u);
                      for (size_t i = 0; i < addresses.size(); ++i)
                          EXPECT_EQ(addresses[i], sectors[i] * 256);
                  }),
              6);

    // Append(file): the old profile knows the first start sector (by its date and time) at
    // address 0x1200; the three after it are new.
    const Bytes knownImage = ProfileWith({Entry(0x1200, 40, 0x400010)});
    EXPECT_EQ(ForEveryFailure([&] { Write(Profiler::m_szFilename, knownImage); },
                              [&] { return profile.Append(kSerie, kMFD, wholeFile); },
                              [&](long n, bool result) {
                                  EXPECT_TRUE(Others(kept).empty());
                                  EXPECT_EQ(result, n == 0);
                                  std::vector<DWORD> addresses;
                                  ASSERT_TRUE(entriesOf(addresses));
                                  ASSERT_TRUE(addresses.size() == 1 || addresses.size() == 4);
                                  for (size_t i = 0; i < addresses.size(); ++i)
                                      EXPECT_EQ(addresses[i], 0x1200 + sectors[i] * 256);
                              }),
              6);
    profile.Close();
}

TEST_F(Rewrite, ResultFileIsTheNewStatusOrTheProvisionalOneNeverAStaleZero) {
    SetExitRoutine(MFDExit);
    SetProcessEnd(ThrowEnd);
    // A run begins by replacing an earlier run's 0 with the provisional status.
    Write("TAVRIN.RET", {'0'});
    WriteProvisionalResult();
    EXPECT_EQ(Read("TAVRIN.RET"), Bytes{'1'});
    const std::vector<std::string> kept = {"TAVRIN.RET"};
    auto reset = [&] { Write("TAVRIN.RET", {'1'}); };
    int code = -1;
    auto exitWith7 = [&] {
        try {
            MFDExit(7);
        } catch (const ProcessEnded& end) {
            code = end.code;
        }
        return true;
    };
    // No space test: create, write, fsync, close, rename, fsync of the directory. Whatever
    // fails, the exit code is the status and the file the provisional status or the new one.
    EXPECT_EQ(ForEveryFailure(reset, exitWith7,
                              [&](long, bool) {
                                  EXPECT_EQ(code, 7);
                                  const Bytes now = Read("TAVRIN.RET");
                                  EXPECT_TRUE(now == Bytes{'1'} || now == Bytes{'7'});
                                  EXPECT_TRUE(Others(kept).empty());
                              }),
              6);
}

// A crash at the N-th operation: each rewrite runs in a child that dies there; the file the
// child leaves is the old or the new one, whole. A half-written work file may stay behind.
TEST_F(Rewrite, CrashAtAnyOperationLeavesTheOldOrTheNewFile) {
    const std::vector<StartSectorInfo> old = {Entry(0, 10, 1000000)};
    const Bytes oldImage = ProfileWith(old);
    const Bytes newImage = ProfileWith({old[0], Entry(0x1200, 20, 2000000)});
    crash = true;
    for (long n = 1; n <= 6; ++n) {
        SCOPED_TRACE("crash at operation " + std::to_string(n));
        Write(Profiler::m_szFilename, oldImage);
        failAt = n;
        EXPECT_EXIT(
            {
                operations = 0;
                Profiler p;
                p.Append(Entry(0x1200, 20, 2000000));
                _exit(0);
            },
            ::testing::ExitedWithCode(99), "");
        const Bytes now = Read(Profiler::m_szFilename);
        EXPECT_TRUE(now == oldImage || now == newImage);
    }
    for (long n = 1; n <= 6; ++n) {
        SCOPED_TRACE("crash at operation " + std::to_string(n));
        Write("TAVRIN.RET", {'3'});
        failAt = n;
        EXPECT_EXIT(
            {
                operations = 0;
                MFDExit(7);
            },
            ::testing::ExitedWithCode(99), "");
        const Bytes now = Read("TAVRIN.RET");
        EXPECT_TRUE(now == Bytes{'3'} || now == Bytes{'7'});
    }
    crash = false;
}

}  // namespace
