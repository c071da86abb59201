// A file the test wrote, read back as the program reads its output file: through an OutputFile
// open on it (platform/host/readback.h). A missing file gives no reader, as a run that has no output
// file to read back passes none. Opening asks the fault seam once (platform/host/file_faults.h): a test
// that counts failure points opens its readers first.
#ifndef TESTS_SUPPORT_READBACK_FILE_H
#define TESTS_SUPPORT_READBACK_FILE_H

#include <fstream>
#include <string>

#include "platform/host/files.h"

namespace test {

class ReadBackFile {
  public:
    explicit ReadBackFile(const std::string& name) {
        std::string why;
        if (std::ifstream(name, std::ios::binary))
            m_file.open(name.c_str(), why);
    }
    pc::ReadBack* get() { return m_file.isOpen() ? &m_file : nullptr; }
    operator pc::ReadBack*() { return get(); }

  private:
    pc::OutputFile m_file;
};

}  // namespace test

#endif
