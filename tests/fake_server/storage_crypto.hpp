#pragma once

// Randomness, hashes and URL signatures of the reference server: the one file of it that
// uses libcrypto.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::fake_server {

std::string sha256_hex(std::string_view bytes);
std::string random_hex(std::size_t byte_count);
// `digit_count` decimal digits, leading zeros allowed.
std::string random_digits(std::size_t digit_count);

// Signs storage URLs with a key drawn afresh for every server, so no URL outlives its server
// and no secret is built in.
class UrlSigner {
public:
    UrlSigner();

    // Hex HMAC-SHA256 over the method, the path and the expiry.
    std::string sign(std::string_view method, std::string_view path, std::int64_t expires) const;
    bool verify(std::string_view method, std::string_view path, std::int64_t expires,
                std::string_view signature_hex) const;

private:
    std::array<unsigned char, 32> key_{};
};

}  // namespace vorn::fake_server
