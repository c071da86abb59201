// The command line on arbitrary arguments, up to and through the dispatch, with no port wired.
//
// The input is split at its zero bytes into up to nine arguments after the program name. Every
// run must end through the exit routine with a status of the status table, leave TAVRIN.RET
// holding exactly that status as text and no TAVRIN.TMP. No COM port is installed, so a download
// that passes the checks ends at the connection test. Arguments after the first may not hold
// '/' (each becomes '_'): they name files, and the fuzzer must not reach outside its directory.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "front/mfdexit.h"
#include "front/tavrin.h"
#include "platform/pc/machine.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

struct ProcessEnded {
    int code;
};

void ThrowEnd(int ret) {
    throw ProcessEnded{ret};
}

std::string Read(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Removes everything in the current directory but the profile.
void Clean() {
    DIR* dir = opendir(".");
    if (!dir)
        return;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..") &&
            std::strcmp(e->d_name, "tavrin.bin"))
            std::remove(e->d_name);
    }
    closedir(dir);
}

std::unique_ptr<pc::Machine> machine;
std::string directory;

void RemoveDirectory() {
    if (chdir(directory.c_str()) != 0)
        return;
    Clean();
    std::remove("tavrin.bin");
    if (chdir("/") == 0)
        rmdir(directory.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/tavrin_fuzz_cli_XXXXXX";
    if (!mkdtemp(&dir[0]) || chdir(dir.c_str()) != 0)
        std::abort();
    directory = dir;
    std::atexit(RemoveDirectory);
    // The program's messages are not looked at here; they would only flood the fuzzer's output.
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0)
        std::abort();
    close(null);
    machine = std::make_unique<pc::Machine>(pc::ClockKind::Virtual);
    pc::install(machine.get());
    // A profile with two entries for the dump.
    Profiler& p = profiler;
    p.Create("VT4100000000000123", "MFD0000000000000456");
    StartSectorInfo s;
    AbsoluteTimeRtc t;
    t = 1767000000ul;
    s.Init(0, 12, t, 1);
    p.Append(s);
    s.Init(0x1200, 40, t, 1);
    p.Append(s);
    SetProcessEnd(ThrowEnd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    std::vector<std::string> args{"tavrin"};
    std::string arg;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            args.push_back(arg);
            arg.clear();
            if (args.size() == 10)
                break;
        } else {
            arg.push_back(static_cast<char>(data[i]));
        }
    }
    for (size_t i = 2; i < args.size(); ++i)
        for (char& c : args[i])
            if (c == '/')
                c = '_';
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int code = -1;
    try {
        RunTavrin(static_cast<int>(args.size()), argv.data());
    } catch (const ProcessEnded& end) {
        code = end.code;
    }
    Check(code >= 0 && code <= 12);
    Check(Read("TAVRIN.RET") == std::to_string(code));
    Check(access("TAVRIN.TMP", F_OK) != 0);
    std::fflush(stdout);
    Clean();
    return 0;
}
