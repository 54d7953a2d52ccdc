/*
 * Computes SHA-256 as hexadecimal text through OpenSSL, in one call or piece by piece. A stream is
 * ready once constructed, takes its bytes through update and ends with finish_hex. A failing
 * OpenSSL call ends the process, so no caller has to handle a missing digest.
 */
#include "archive/content_hash.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace vorn {
namespace {

// OpenSSL fails these only when it cannot allocate; there is no meaningful answer then.
void require(int openssl_result) {
    if (openssl_result != 1) std::abort();
}

std::string hex_of(std::span<const unsigned char> digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        // The high half goes first: 0xA7 gives "a", then "7".
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr));
    // The buffer fits OpenSSL's largest digest; only the part that was written becomes text.
    return hex_of(std::span(digest).first(length));
}

struct Sha256Stream::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
    if (!context_->md) std::abort();
    require(EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr));
}

// Defaulted here, where Context is complete, because unique_ptr needs that to delete it. A
// moved-from stream holds no context and must not be updated or finished.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
    require(EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()));
}

std::string Sha256Stream::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length));
    return hex_of(std::span(digest).first(length));
}

}  // namespace vorn
