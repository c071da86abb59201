// The whole program run in the test's own process, on a machine the test built and installed: the
// end of the process that MFDExit reaches is made an exception carrying the status (install
// ThrowProcessEnd with SetProcessEnd), and stdout and stderr are captured.
#ifndef TESTS_SUPPORT_TAVRIN_IN_PROCESS_H
#define TESTS_SUPPORT_TAVRIN_IN_PROCESS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "front/tavrin.h"

namespace test {

struct ProcessEnded {
    int code;
};
inline void ThrowProcessEnd(int ret) {
    throw ProcessEnded{ret};
}

inline std::string CurrentDir() {
    char path[4096];
    return ::getcwd(path, sizeof path) ? path : "/";
}

// `tavrin COM1 out.mf 3`, the MF download, in the working directory: its status, and what it wrote
// to stdout and stderr.
inline int RunMfInProcess(std::string& out, std::string& err) {
    char a0[] = "tavrin", a1[] = "COM1", a2[] = "out.mf", a3[] = "3";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = -1;
    try {
        RunTavrin(4, argv);
    } catch (const ProcessEnded& end) {
        code = end.code;
    }
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return code;
}

}  // namespace test

#endif
