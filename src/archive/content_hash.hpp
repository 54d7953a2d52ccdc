#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vorn {

// SHA-256 of all the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The same digest over bytes that arrive piece by piece, so that they need not all be held.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    // As sha256_hex of everything given to update; the stream is spent afterwards.
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace vorn
