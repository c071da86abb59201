// The documents' examples that drive a paced ecfsim, in real time, exactly as README.md and the
// manual pages print them (the rule that finds them: support/doc_text.h).
#include <gtest/gtest.h>

#include <string>

#include "support/doc_text.h"
#include "support/run_binary.h"

namespace {

TEST(DocExamplesRealTime, TheEcfsimExamplesRunAsPrinted) {
    int run = 0;
    for (const test::Example& e : test::AllExamples()) {
        if (test::KindOf(e) != test::ExampleKind::RealTime)
            continue;
        SCOPED_TRACE(e.where + ":\n" + e.text);
        test::TempDir dir;
        const test::ScriptRun script = test::RunExample(e.text, dir.path(), 180000);
        EXPECT_EQ(script.code, 0) << script.out << script.err;
        EXPECT_EQ(script.err.find("not found"), std::string::npos) << script.err;
        EXPECT_EQ(script.err.find("failed"), std::string::npos) << script.err;
        EXPECT_EQ(dir.read("TAVRIN.RET"), "0");
        ++run;
    }
    EXPECT_GE(run, 2) << "README.md's and ecfsim(1)'s examples were not found";
}

}  // namespace
