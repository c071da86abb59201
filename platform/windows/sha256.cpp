// SHA-256 on Windows (sha256.h): the system's CNG (bcrypt.dll).
#include "platform/host/sha256.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

namespace pc {

// Wraps one CNG hash: the constructor opens it, update() feeds it and finish() reads it out once
// as hex. Without a context, or once m_bFailed is set, update() does nothing and finish() returns
// an empty string.
struct Sha256::Context {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Context() {
        // The hash goes before the provider it was created from; the null checks let a half-opened
        // context be destroyed too.
        if (hash)
            BCryptDestroyHash(hash);
        if (algorithm)
            BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

Sha256::Sha256() {
    // Kept only if both calls succeed; otherwise m_context stays null and the local pointer
    // releases whatever was opened.
    auto cng = std::make_unique<Context>();
    if (succeeded(BCryptOpenAlgorithmProvider(&cng->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
        succeeded(BCryptCreateHash(cng->algorithm, &cng->hash, nullptr, 0, nullptr, 0, 0)))
        m_context = std::move(cng);
}

// Defaulted here, where Context is a complete type.
Sha256::~Sha256() = default;

void Sha256::update(const void* lpData, std::size_t size) {
    Context* cng = m_context.get();
    if (!cng || m_bFailed || !cng->hash)
        return;
    const unsigned char* bytes = static_cast<const unsigned char*>(lpData);
    while (size > 0) {
        // The length parameter is a 32-bit ULONG, so larger input goes in pieces: 0x50000000 bytes
        // as 0x40000000, then 0x10000000.
        const ULONG n = size > 0x40000000 ? 0x40000000 : ULONG(size);
        if (!succeeded(BCryptHashData(cng->hash, const_cast<PUCHAR>(bytes), n, 0))) {
            m_bFailed = true;
            return;
        }
        bytes += n;
        size -= n;
    }
}

std::string Sha256::finish() {
    Context* cng = m_context.get();
    if (!cng || m_bFailed || !cng->hash)
        return "";
    unsigned char digest[32];
    const bool ok = succeeded(BCryptFinishHash(cng->hash, digest, sizeof digest, 0));
    BCryptDestroyHash(cng->hash);
    // Nulled so that ~Context() does not destroy the hash a second time.
    cng->hash = nullptr;
    m_bFailed = true;  // no more bytes are taken
    if (!ok)
        return "";
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        // High nibble first: 0xa3 gives "a3", so 32 bytes make 64 characters.
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

}  // namespace pc
