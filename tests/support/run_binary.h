// Runs a built program as a user would, in a directory of the test's choosing, with a chosen
// environment for the COM port wiring, and collects its standard output and exit code.
#ifndef TESTS_SUPPORT_RUN_BINARY_H
#define TESTS_SUPPORT_RUN_BINARY_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace test {

struct RunResult {
    std::string out;  // standard output, byte for byte
    int code = -1;    // exit code; -1 when the program did not exit normally
};

// A program started by Spawn: its process and the read end of its standard output.
struct Spawned {
    pid_t pid = -1;
    int out = -1;
};

// Starts `binary` with `args` in `dir`. The COM ports are wired as `wiring` says (COM1..COM4 as
// keys 1..4); every port not named is "none", so no run ever reaches a real serial device. Other
// TAVRIN_ variables of the test's own environment are dropped; `extra` adds NAME=VALUE entries.
inline Spawned Spawn(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
                     const std::map<int, std::string>& wiring = {},
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TAVRIN_", 7) != 0)
            env.push_back(*e);
    for (int com = 1; com <= 4; ++com) {
        auto w = wiring.find(com);
        env.push_back("TAVRIN_COM" + std::to_string(com) + "=" +
                      (w == wiring.end() ? std::string("none") : w->second));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    Spawned spawned;
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return spawned;
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return spawned;
    }
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(pipefd[1]);
    spawned.pid = pid;
    spawned.out = pipefd[0];
    return spawned;
}

// Collects the standard output of a spawned program until it ends, and its exit code. A program
// that never started gives code -1 at once, so waiting never reaps some other child of the test.
inline RunResult Wait(const Spawned& spawned) {
    RunResult result;
    if (spawned.pid < 0)
        return result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(spawned.out, buffer, sizeof buffer)) > 0)
        result.out.append(buffer, size_t(n));
    close(spawned.out);
    int status = 0;
    waitpid(spawned.pid, &status, 0);
    if (WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    return result;
}

// Spawn, then Wait.
inline RunResult RunBinary(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& dir, const std::map<int, std::string>& wiring = {},
                           const std::vector<std::string>& extra = {}) {
    return Wait(Spawn(binary, args, dir, wiring, extra));
}

}  // namespace test

#endif
