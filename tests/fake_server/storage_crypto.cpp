/*
 * Wraps libcrypto for the server: hashes that name stored archives, random tokens and pairing
 * codes, and signatures for storage URLs. Binary results leave as lowercase hex through to_hex(),
 * and randomness comes from fill_random(), which ends the process on failure, so callers have no
 * error to handle.
 */
#include "fake_server/storage_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::fake_server {
namespace {

// The high half of a byte comes first: 0xaf becomes "af".
std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0f]);
    }
    return out;
}

void fill_random(unsigned char* data, std::size_t size) {
    // A test server without randomness would hand out guessable tokens; stop instead.
    if (RAND_bytes(data, static_cast<int>(size)) != 1) {
        std::fputs("vorn fake server: no random bytes available\n", stderr);
        std::abort();
    }
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return to_hex(digest, length);
}

// The result has two characters for each byte, so 32 bytes give 64.
std::string random_hex(std::size_t byte_count) {
    std::string raw(byte_count, '\0');
    fill_random(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
    return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string random_digits(std::size_t digit_count) {
    std::string out;
    while (out.size() < digit_count) {
        unsigned char byte = 0;
        fill_random(&byte, 1);
        // Bytes 0 to 249 hold each final digit 25 times; 250 to 255 would favour 0 to 5, so they
        // are drawn again.
        if (byte < 250) out.push_back(static_cast<char>('0' + byte % 10));  // no modulo bias
    }
    return out;
}

UrlSigner::UrlSigner() {
    fill_random(key_.data(), key_.size());
}

std::string UrlSigner::sign(std::string_view method, std::string_view path,
                            std::int64_t expires) const {
    std::string message;
    // Line breaks keep the fields apart, so characters cannot move between path and expiry
    // unnoticed.
    message.append(method).append("\n").append(path).append("\n").append(std::to_string(expires));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
    return to_hex(mac, length);
}

bool UrlSigner::verify(std::string_view method, std::string_view path, std::int64_t expires,
                       std::string_view signature_hex) const {
    const std::string expected = sign(method, path, expires);
    // CRYPTO_memcmp reads the same length from both buffers, so the sizes must be equal first. Its
    // running time does not depend on where they differ.
    return signature_hex.size() == expected.size() &&
           CRYPTO_memcmp(expected.data(), signature_hex.data(), expected.size()) == 0;
}

}  // namespace vorn::fake_server
