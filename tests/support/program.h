// Runs a built program as a user would, on any host the tests run on: in a directory of the
// test's choosing, with the test's environment less its TAVRIN_ variables plus the given
// NAME=VALUE entries, its standard output and standard error kept apart. One implementation per
// host (support/posix/, support/windows/), chosen by CMake.
#ifndef TESTS_SUPPORT_PROGRAM_H
#define TESTS_SUPPORT_PROGRAM_H

#include <string>
#include <vector>

namespace test {

struct ProgramRun {
    bool finished = false;  // it ended by itself within the time given (otherwise it was killed)
    int code = -1;          // its exit code; -1 when it did not start or did not exit normally
    std::string out, err;   // standard output and standard error, byte for byte
};

// Runs `binary` with `args`; waits at most `ms` milliseconds for it to end, then kills it.
ProgramRun RunProgram(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
                      const std::vector<std::string>& env = {}, int ms = 120000);

}  // namespace test

#endif
