// The run's end requests and port checks on their own, without a program around them: a check
// removed is never awaited again (one of them is freed once removed, which the sanitizer build
// would catch being used), and of two requests that come with a line the first one's line is the
// one served. A request once served cannot be made again, so each process serves one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/host/common/end_requests.h"
#include "platform/host/common/port_checks.h"

namespace {

class CountedCheck : public pc::PortCheck {
  public:
    void setPortLabel(const std::string&) override {}
    void await() override { ++awaited; }
    int awaited = 0;
};

TEST(RunEnd, ACheckRemovedIsNeverAwaitedAgain) {
    CountedCheck kept, removed, last;
    std::unique_ptr<CountedCheck> freed(new CountedCheck);
    pc::addPortCheck(&removed);
    pc::addPortCheck(&kept);
    pc::addPortCheck(freed.get());
    pc::addPortCheck(&last);
    pc::awaitPortChecks();
    EXPECT_EQ(removed.awaited + kept.awaited + freed->awaited + last.awaited, 4);

    pc::removePortCheck(&removed);
    pc::removePortCheck(freed.get());
    freed.reset();
    pc::awaitPortChecks();
    pc::awaitPortChecks();
    EXPECT_EQ(removed.awaited, 1) << "a removed check was awaited";
    EXPECT_EQ(kept.awaited, 3);
    EXPECT_EQ(last.awaited, 3);
    pc::removePortCheck(&kept);
    pc::removePortCheck(&last);
    pc::awaitPortChecks();
    EXPECT_EQ(kept.awaited + last.awaited, 6);
}

struct Served {
    int calls = 0;
    pc::EndCause cause = pc::EndCause::Signal;
    int detail = -1;
    std::string line;
};
Served g_served;

void Serve(pc::EndCause cause, int detail) {
    ++g_served.calls;
    g_served.cause = cause;
    g_served.detail = detail;
    g_served.line = pc::endLine();
}

TEST(RunEnd, OfTwoRequestsWithLinesTheFirstIsServedWithItsOwnLine) {
    pc::setEndHandler(Serve);
    pc::requestEnd(pc::EndCause::LineLost, 2, "tavrin: COM2 (/dev/ttyUSB0): device lost");
    pc::requestEnd(pc::EndCause::PortRefused, 0, "tavrin: COM2: in use by another program");
    pc::requestEnd(pc::EndCause::Signal, 15);
    EXPECT_TRUE(pc::endRequested());
    pc::serveEndRequest();
    pc::serveEndRequest();
    EXPECT_EQ(g_served.calls, 1);
    EXPECT_EQ(int(g_served.cause), int(pc::EndCause::LineLost));
    EXPECT_EQ(g_served.detail, 2);
    EXPECT_EQ(g_served.line, "tavrin: COM2 (/dev/ttyUSB0): device lost");
    EXPECT_STREQ(pc::endLine(), "tavrin: COM2 (/dev/ttyUSB0): device lost");
    pc::setEndHandler(nullptr);
}

}  // namespace
