#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vorn::ustar {

inline constexpr std::size_t kBlockSize = 512;
using Block = std::array<std::uint8_t, kBlockSize>;

enum class MemberKind : std::uint8_t { File, Directory };

// A header with everything but size and checksum filled in: fixed mode, owner, time and magic,
// and the stored path split over prefix and name. Fails when the path does not fit.
Result<Block> start_header(std::string_view stored_path, MemberKind kind);

// Eleven octal digits, or the base-256 form for lengths that do not fit them.
void set_size(Block& header, std::uint64_t size);

// Must be the last change to the header.
void seal_checksum(Block& header);

bool is_zero_block(std::span<const std::uint8_t, kBlockSize> block);

struct ParsedHeader {
    std::string path;  // raw bytes: prefix and name joined, not yet checked for UTF-8
    char type = '0';
    std::uint64_t size = 0;
};

// Whether the block's checksum field holds the sum of its bytes, as every tar header's does.
bool has_valid_checksum(std::span<const std::uint8_t, kBlockSize> block);

Result<ParsedHeader> parse_header(std::span<const std::uint8_t, kBlockSize> block);

// Data plus the zero fill up to the next block boundary.
inline std::uint64_t padded_size(std::uint64_t size) {
    return (size + kBlockSize - 1) / kBlockSize * kBlockSize;
}

}  // namespace vorn::ustar
