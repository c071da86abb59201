// RunProgram on Windows: CreateProcess, with the program's standard output and standard error
// in two temporary files (no pipe to keep drained while it runs).
#include "support/program.h"

#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace test {

namespace {

// One argument as the C runtime's parser takes it back: quoted when it must be, backslashes
// doubled before a quote.
std::string Quoted(const std::string& arg) {
    // An empty argument needs the quotes too, or it would vanish from the command line.
    // Backslashes alone need none: C:\tmp\a passes through unchanged.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string q = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
        } else if (c == '"') {
            q.append(slashes * 2 + 1, '\\');
            slashes = 0;
        } else {
            slashes = 0;
        }
        q += c;
    }
    q.append(slashes, '\\');
    return q + "\"";
}

// An inheritable handle on a new temporary file, and its name.
HANDLE TempFile(std::string& name) {
    char dir[MAX_PATH], file[MAX_PATH];
    if (!GetTempPathA(sizeof dir, dir) || !GetTempFileNameA(dir, "tvr", 0, file))
        return INVALID_HANDLE_VALUE;
    name = file;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // GetTempFileNameA has already created the file, so CREATE_ALWAYS truncates it. Sharing read
    // and delete lets ReadAndRemove work even if a child of the program still holds the inherited
    // handle.
    return CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

std::string ReadAndRemove(const std::string& name) {
    std::string data;
    {
        // The inner scope closes the stream first; Windows would refuse to delete the file while
        // it is open here.
        std::ifstream in(name, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), {});
    }
    DeleteFileA(name.c_str());
    return data;
}

}  // namespace

ProgramRun RunProgram(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
                      const std::vector<std::string>& env, int ms) {
    ProgramRun run;
    std::string line = Quoted(binary);
    for (const std::string& a : args)
        line += " " + Quoted(a);
    std::string block;
    if (char* strings = GetEnvironmentStringsA()) {
        // The block is a row of NUL-terminated strings ended by an empty one. Inherited TAVRIN_
        // variables are dropped in any letter case, so the program sees only those passed in env.
        for (const char* e = strings; *e; e += std::strlen(e) + 1)
            if (_strnicmp(e, "TAVRIN_", 7) != 0)
                block.append(e, std::strlen(e) + 1);
        FreeEnvironmentStringsA(strings);
    }
    // The extra byte copies each string's own NUL, which separates the entries.
    for (const std::string& e : env)
        block.append(e.c_str(), e.size() + 1);
    block += '\0';

    std::string outName, errName;
    HANDLE out = TempFile(outName), err = TempFile(errName);
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            0, nullptr);
    // This handle was opened without security attributes, so it has to be made inheritable
    // separately.
    SetHandleInformation(in, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in;
    start.hStdOutput = out;
    start.hStdError = err;
    PROCESS_INFORMATION process = {};
    // CreateProcessA takes a writable command line, hence the copy.
    std::vector<char> command(line.begin(), line.end());
    command.push_back('\0');
    const bool started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                         CreateProcessA(binary.c_str(), command.data(), nullptr, nullptr, TRUE, 0, &block[0],
                                        dir.c_str(), &start, &process);
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (started) {
        run.finished = WaitForSingleObject(process.hProcess, DWORD(ms)) == WAIT_OBJECT_0;
        if (!run.finished) {
            // TerminateProcess returns before the process is gone; the second wait makes sure it
            // has ended before its output is read.
            TerminateProcess(process.hProcess, 255);
            WaitForSingleObject(process.hProcess, INFINITE);
        }
        DWORD code = 0;
        // A run that was killed keeps the default code of ProgramRun; the 255 is not reported.
        if (run.finished && GetExitCodeProcess(process.hProcess, &code))
            run.code = int(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    run.out = ReadAndRemove(outName);
    run.err = ReadAndRemove(errName);
    return run;
}

}  // namespace test
