// A fresh folder that the test works in, on Windows: made under the temporary folder, made
// current, and removed with its files at the end.
#ifndef TESTS_SUPPORT_WINDOWS_DIR_H
#define TESTS_SUPPORT_WINDOWS_DIR_H

#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

namespace test {

// Moves the whole process into a new folder for the object's lifetime, so relative names resolve
// there, both in the code under test and in the static helpers, which hold no path of their own.
// The current directory is process-wide state, so nested objects must end in reverse order.
class WindowsDir {
  public:
    WindowsDir() {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        char previous[MAX_PATH];
        GetCurrentDirectoryA(sizeof previous, previous);
        m_previous = previous;
        // GetTempPathA ends its result with a backslash, so the name follows directly: process 812
        // at tick 90000 gives tavrin_test_812_90000.
        m_path = std::string(temp) + "tavrin_test_" + std::to_string(GetCurrentProcessId()) + "_" +
                 std::to_string(GetTickCount64());
        CreateDirectoryA(m_path.c_str(), nullptr);
        SetCurrentDirectoryA(m_path.c_str());
    }
    ~WindowsDir() {
        // Leaves first, because Windows refuses to remove a process's current directory.
        SetCurrentDirectoryA(m_previous.c_str());
        WIN32_FIND_DATAA found;
        HANDLE h = FindFirstFileA((m_path + "\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::string name = found.cFileName;
                if (name == "." || name == "..")
                    continue;
                const std::string full = m_path + "\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveDirectoryA(full.c_str());
                else
                    DeleteFileA(full.c_str());
            } while (FindNextFileA(h, &found));
            FindClose(h);
        }
        RemoveDirectoryA(m_path.c_str());
    }
    const std::string& path() const { return m_path; }
    // Binary mode keeps "\n" from becoming "\r\n", so sizes and bytes match exactly.
    static void write(const std::string& name, const std::string& contents) {
        std::ofstream(name, std::ios::binary) << contents;
    }
    // A file that cannot be opened reads as an empty string; exists() tells the two apart.
    static std::string read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool exists(const std::string& name) {
        return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

  private:
    std::string m_path;
    std::string m_previous;
};

}  // namespace test

#endif
