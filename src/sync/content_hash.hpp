#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorn {

// SHA-256 of all the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace vorn
