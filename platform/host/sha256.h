// SHA-256 of the bytes handed to it, from the host's own crypto library (each host's sha256.cpp).
// The digest names a downloaded file in the run's summary and report, so that an audit record can
// tie the file to the run that made it.
#ifndef PLATFORM_SHA256_H
#define PLATFORM_SHA256_H

#include <cstddef>
#include <memory>
#include <string>

namespace pc {

// An incremental digest: update with the bytes in order, then finish once.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* lpData, std::size_t size);
    // The digest of every byte handed to update, as 64 lower-case hex digits; "" when the host's
    // library failed at any step. The object takes no more bytes afterwards.
    std::string finish();

  private:
    struct Context;                      // the host library's state, each host's own
    std::unique_ptr<Context> m_context;  // null when it could not be made
    bool m_bFailed = false;
};

}  // namespace pc

#endif
