// The look for lock-free holders beside the run (platform/posix/holders_look.h): a look told to
// wait before its pass starts it at once when the run awaits it, and gives it up when the run ends
// first; passed() lets the run write what it received only once the look found nothing, or the
// port is shared.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/posix/holders_look.h"

namespace {

using pc::hostline::HoldersLook;
using pc::hostline::HoldersSearch;

// A search that finds `found` and counts its passes.
HoldersSearch Finding(std::vector<std::string> found, std::atomic<int>& passes) {
    return [found, &passes](const std::atomic<bool>&) {
        ++passes;
        return found;
    };
}

TEST(HoldersLook, AWaitingLookStartsAtOnceWhenAwaitedAndIsGivenUpWhenTheRunEndsFirst) {
    std::atomic<int> passes{0};
    {
        // An hour's wait: were await() not to cut it short, the test would never end.
        HoldersLook look("/dev/ttyS0", true, Finding({}, passes), std::chrono::hours(1));
        EXPECT_FALSE(look.done());
        EXPECT_FALSE(look.passed());
        look.await();
        EXPECT_TRUE(look.done());
        EXPECT_TRUE(look.passed());
        EXPECT_EQ(passes, 1);
    }
    { HoldersLook look("/dev/ttyS0", false, Finding({"cat (pid 7)"}, passes), std::chrono::hours(1)); }
    EXPECT_EQ(passes, 1);  // the second look ended before its pass began
}

TEST(HoldersLook, PassedOnlyWhenNothingWasFoundOrThePortIsShared) {
    const struct {
        bool shared;
        std::vector<std::string> found;
        bool passed;
    } cases[] = {
        {false, {}, true},
        {true, {"cat (pid 7)"}, true},
        // Last: its refusal is a request to end the run, after which await() no longer waits.
        {false, {"cat (pid 7)"}, false},
    };
    for (const auto& c : cases) {
        std::atomic<int> passes{0};
        HoldersLook look("/dev/ttyS0", c.shared, Finding(c.found, passes));
        testing::internal::CaptureStderr();
        look.await();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(look.done());
        EXPECT_EQ(look.passed(), c.passed) << "shared " << c.shared << ", " << c.found.size() << " found";
    }
}

}  // namespace
