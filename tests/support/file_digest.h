// The SHA-256 of bytes or of a file, as 64 lower-case hex digits, for the tests that check the
// digest a run reports: the host's own library (platform/host/sha256.h), on every host the tests run on.
#ifndef TESTS_SUPPORT_FILE_DIGEST_H
#define TESTS_SUPPORT_FILE_DIGEST_H

#include <fstream>
#include <iterator>
#include <string>

#include "platform/host/sha256.h"

namespace test {

inline std::string Sha256Of(const std::string& data) {
    pc::Sha256 digest;
    digest.update(data.data(), data.size());
    return digest.finish();
}

// "" is never a file's digest: a file that cannot be read gives "unreadable".
inline std::string Sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "unreadable";
    return Sha256Of(std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace test

#endif
