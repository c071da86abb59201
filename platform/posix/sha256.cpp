// pc::Sha256 over libcrypto's EVP digest interface.
#include "platform/host/sha256.h"

#include <openssl/evp.h>

namespace pc {

// Bytes go through one libcrypto digest and come out as lowercase hex; the first failed step sets
// m_bFailed, after which update() does nothing and finish() returns an empty string.
struct Sha256::Context {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();  // null when libcrypto could not make one
    ~Context() { EVP_MD_CTX_free(digest); }
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {
    if (!m_context->digest || EVP_DigestInit_ex(m_context->digest, EVP_sha256(), nullptr) != 1)
        m_bFailed = true;
}

Sha256::~Sha256() = default;

void Sha256::update(const void* lpData, std::size_t size) {
    // With size 0, lpData is never looked at, so it may be null.
    if (m_bFailed || size == 0)
        return;
    if (EVP_DigestUpdate(m_context->digest, lpData, size) != 1)
        m_bFailed = true;
}

std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Any length but 32 bytes counts as failure: the caller gets 64 digits or none.
    if (m_bFailed || EVP_DigestFinal_ex(m_context->digest, digest, &length) != 1 || length != 32) {
        m_bFailed = true;
        return "";
    }
    m_bFailed = true;  // finished: further bytes are not taken
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xA7 becomes "a7".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace pc
