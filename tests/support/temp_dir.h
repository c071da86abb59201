// A fresh temporary directory for a test, removed with everything in it when the object goes, and
// a change of the working directory undone at the end of its scope. Portable: the same on every
// host the tests run on.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace test {

class TempDir {
  public:
    TempDir() {
        namespace fs = std::filesystem;
        static std::atomic<unsigned> made{0};
        std::error_code error;
        const fs::path base = fs::temp_directory_path(error);
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            const fs::path candidate = base / ("tavrin_test_" + std::to_string(stamp) + "_" +
                                               std::to_string(made++) + "_" + std::to_string(attempt));
            if (fs::create_directory(candidate, error)) {
                // The owner's alone, as mkdtemp makes it.
                fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
                m_path = candidate.string();
            }
        }
    }
    ~TempDir() {
        std::error_code error;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    bool exists(const std::string& name) const {
        std::error_code error;
        return std::filesystem::exists(file(name), error);
    }
    std::string read(const std::string& name) const { return readPath(file(name)); }
    // The bytes of the file at `path`, anywhere; "" when it cannot be read.
    static std::string readPath(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const std::string& contents) const {
        std::ofstream(file(name), std::ios::binary) << contents;
    }

  private:
    std::string m_path;
};

// Makes `dir` the working directory until the end of the scope.
class InDirectory {
  public:
    explicit InDirectory(const std::string& dir) {
        std::error_code error;
        m_previous = std::filesystem::current_path(error);
        std::filesystem::current_path(dir, error);
        m_bEntered = !error;
    }
    ~InDirectory() {
        std::error_code error;
        std::filesystem::current_path(m_previous, error);
    }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    bool entered() const { return m_bEntered; }

  private:
    std::filesystem::path m_previous;
    bool m_bEntered = false;
};

}  // namespace test

#endif
