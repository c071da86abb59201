// RunProgram on POSIX hosts: a child process (child_process.h).
#include "support/program.h"

#include "support/child_process.h"

namespace test {

// Runs the program through a ChildProcess that lives only for this call, and copies its results
// into the returned ProgramRun.
ProgramRun RunProgram(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
                      const std::vector<std::string>& env, int ms) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, dir, env);
    ProgramRun run;
    // Comes before the copies below, since the exit code and full output are settled only once the
    // child has ended.
    run.finished = child.finish(ms);
    run.code = child.code;
    run.out = child.out;
    run.err = child.err;
    return run;
}

}  // namespace test
