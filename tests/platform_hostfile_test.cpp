// The steps of a file replacement and of the space test, against a host fake that records every
// call and fails the one a case names (a real failure of the host, with no fault seam involved):
// the calls come in the order that makes the new file durable before its name and its name
// durable after the move, and any call that fails fails the whole replacement, with the temporary
// file gone unless the move itself was made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/common/file_steps.h"

namespace {

class FakeHost : public pc::hostfile::HostReplace {
  public:
    explicit FakeHost(const std::string& failing = "") : m_failing(failing) {}

    std::string tempName() override { return "file.tmp"; }
    bool create(const std::string& temp, bool& taken) override {
        taken = false;
        return step("create " + temp);
    }
    bool writeAll(const unsigned char*, std::size_t size) override {
        return step("write " + std::to_string(size));
    }
    bool flush() override { return step("fsync"); }
    bool finish() override { return step("fchmod"); }
    bool close() override { return step("close"); }
    bool move(const std::string& temp) override { return step("rename " + temp); }
    void discard(const std::string& temp) override { step("unlink " + temp); }
    bool flushMove() override { return step("fsync directory"); }

    std::vector<std::string> calls;

  private:
    bool step(const std::string& call) {
        calls.push_back(call);
        return call.rfind(m_failing, 0) != 0 || m_failing.empty();
    }
    std::string m_failing;
};

std::string Joined(const std::vector<std::string>& calls) {
    std::string text;
    for (const std::string& c : calls)
        text += (text.empty() ? "" : ", ") + c;
    return text;
}

TEST(HostFile, ReplacementCallsComeInTheOrderThatMakesItDurable) {
    FakeHost host;
    EXPECT_TRUE(pc::hostfile::replace(host, "1", 1));
    EXPECT_EQ(Joined(host.calls),
              "create file.tmp, write 1, fsync, fchmod, close, rename file.tmp, fsync directory");
}

TEST(HostFile, AnyFailingHostCallFailsTheReplacement) {
    const struct {
        const char* failing;
        const char* calls;
    } cases[] = {
        {"create", "create file.tmp"},
        {"write", "create file.tmp, write 1, close, unlink file.tmp"},
        {"fsync", "create file.tmp, write 1, fsync, close, unlink file.tmp"},
        {"fchmod", "create file.tmp, write 1, fsync, fchmod, close, unlink file.tmp"},
        {"close", "create file.tmp, write 1, fsync, fchmod, close, unlink file.tmp"},
        {"rename", "create file.tmp, write 1, fsync, fchmod, close, rename file.tmp, unlink file.tmp"},
        // The move was made: the new file stands, but its name may not survive a power cut.
        {"fsync directory",
         "create file.tmp, write 1, fsync, fchmod, close, rename file.tmp, fsync directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeHost host(c.failing);
        EXPECT_FALSE(pc::hostfile::replace(host, "1", 1));
        EXPECT_EQ(Joined(host.calls), c.calls);
    }
}

TEST(HostFile, TheSpaceTestWritesBesideTheFileAndRemovesWhatItWrote) {
    static const unsigned char piece[4] = {0x55, 0x55, 0x55, 0x55};
    const struct {
        const char* failing;
        bool room, full;
        const char* calls;
    } cases[] = {
        {"", true, false, "create file.tmp, write 4, write 4, write 4, close, unlink file.tmp"},
        {"write", false, true, "create file.tmp, write 4, close, unlink file.tmp"},  // the disk full
        {"create", false, false, "create file.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeHost host(c.failing);
        bool full = !c.full;
        EXPECT_EQ(pc::hostfile::testRoom(host, piece, 4, 12, full), c.room);
        EXPECT_EQ(full, c.full);
        EXPECT_EQ(Joined(host.calls), c.calls);
    }
}

}  // namespace
