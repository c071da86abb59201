// pc::Sha256 over libcrypto's EVP digest interface.
#include "platform/host/sha256.h"

#include <openssl/evp.h>

namespace pc {

namespace {

EVP_MD_CTX* Context(void* lp) {
    return static_cast<EVP_MD_CTX*>(lp);
}

}  // namespace

Sha256::Sha256() : m_lpContext(EVP_MD_CTX_new()) {
    if (!m_lpContext || EVP_DigestInit_ex(Context(m_lpContext), EVP_sha256(), nullptr) != 1)
        m_bFailed = true;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(Context(m_lpContext));
}

void Sha256::update(const void* lpData, std::size_t size) {
    if (m_bFailed || size == 0)
        return;
    if (EVP_DigestUpdate(Context(m_lpContext), lpData, size) != 1)
        m_bFailed = true;
}

std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (m_bFailed || EVP_DigestFinal_ex(Context(m_lpContext), digest, &length) != 1 || length != 32) {
        m_bFailed = true;
        return "";
    }
    m_bFailed = true;  // finished: further bytes are not taken
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace pc
