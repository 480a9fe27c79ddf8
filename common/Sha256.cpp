/*
 * Computes a SHA-256 digest incrementally through one of two platform back ends that share the hex
 * formatting. The constructor prepares the library's context inside State, update() feeds it any
 * number of pieces in order, and hex_digest() finalises it, after which the object takes no more
 * data.
 */
#include "Sha256.h"

#include <array>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xAF becomes "af", and a leading zero is kept, so 0x05 becomes "05".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

constexpr std::size_t kDigestSize = 32;

}  // namespace

#if defined(_WIN32)
struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        // The hash goes before the provider it was created from. Either may still be null when the
        // constructor threw halfway: state_ is already built by then, so this destructor runs
        // although ~Sha256 does not.
        if (hash != nullptr) BCryptDestroyHash(hash);
        if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0)
        throw std::runtime_error("SHA-256 is not available");
}

void Sha256::update(const void* data, std::size_t size) {
    BCryptHashData(state_->hash, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0);
}

std::string Sha256::hex_digest() {
    std::array<unsigned char, kDigestSize> digest{};
    BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return hex(digest.data(), digest.size());
}
#else
struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // The null test comes first, so a failed allocation throws before the context is used.
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->context, data, size); }

std::string Sha256::hex_digest() {
    std::array<unsigned char, kDigestSize> digest{};
    unsigned int size = 0;
    // Sets size to the bytes written, 32 for SHA-256, which gives 64 digits.
    EVP_DigestFinal_ex(state_->context, digest.data(), &size);
    return hex(digest.data(), size);
}
#endif

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
Sha256::~Sha256() = default;

std::string Sha256::of(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.hex_digest();
}
