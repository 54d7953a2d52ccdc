/*
 * Builds and reads the 512-byte header block that stands before each member of a ustar archive. To
 * write one, start_header fills a zeroed block, set_size puts in the length, and seal_checksum
 * comes last because its sum covers the other fields. To read one, parse_header checks that sum
 * before it takes anything from the block, then joins prefix and name into one path. Both
 * directions share one table of field positions, and nothing is kept between calls.
 */
#include "archive/ustar_header.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/utf8.hpp"

namespace vorn::ustar {
namespace {

struct Field {
    std::size_t offset;
    std::size_t width;
};

// The ustar format fixes these offsets and widths, so a changed one gives blocks that other tar
// readers misread. The last field ends at byte 345 + 155 = 500, inside the block; field() depends
// on that, as subspan checks no range.
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeOffset = 156;
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kPrefix{345, 155};

constexpr std::uint64_t kLargestOctalSize = (std::uint64_t{1} << 33) - 1;  // 8^11 - 1

std::span<std::uint8_t> field(Block& header, Field f) {
    return std::span(header).subspan(f.offset, f.width);
}

std::span<const std::uint8_t> field(std::span<const std::uint8_t, kBlockSize> header, Field f) {
    return header.subspan(f.offset, f.width);
}

// Right-aligned octal digits filling all but the last byte, which stays NUL.
void write_octal(std::span<std::uint8_t> slot, std::uint64_t value) {
    // Digits go in from the lowest backwards: 0644 in an 8-byte slot becomes "0000644" and a NUL.
    // Higher digits that find no room are dropped without an error, so the caller must keep the
    // value in range.
    std::fill(slot.begin(), slot.end(), std::uint8_t{0});
    for (std::size_t i = slot.size() - 1; i-- > 0;) {
        slot[i] = static_cast<std::uint8_t>('0' + (value & 7));
        value >>= 3;
    }
}

// Bytes after the text stay as they were, so this counts on a zeroed header; text longer than the
// slot is cut.
void write_text(std::span<std::uint8_t> slot, std::string_view text) {
    std::memcpy(slot.data(), text.data(), std::min(text.size(), slot.size()));
}

// A field filled to its last byte has no NUL, and then the whole slot is the text. The view points
// into the block, which must outlive it.
std::string_view until_nul(std::span<const std::uint8_t> slot) {
    const auto* begin = reinterpret_cast<const char*>(slot.data());
    const auto end = std::find(slot.begin(), slot.end(), std::uint8_t{0});
    return {begin, static_cast<std::size_t>(end - slot.begin())};
}

// The path the header holds so far, for the failure text.
std::string header_path(const Block& header) {
    const std::span<const std::uint8_t, kBlockSize> view(header);
    const std::string_view prefix = until_nul(field(view, kPrefix));
    const std::string_view name = until_nul(field(view, kName));
    std::string path;
    if (!prefix.empty()) {
        path.append(prefix);
        path.push_back('/');
    }
    path.append(name);
    return utf8::lossy(path);
}

struct PathFailure {
    std::string_view reason;
};

// Writes `path` into `slot` one component at a time, each followed by a NUL when there is
// room, so that a failure leaves in the slot what fitted so far.
std::optional<PathFailure> copy_path_into(std::span<std::uint8_t> slot, std::string_view path) {
    std::size_t used = 0;
    const auto copy = [&](std::string_view bytes) {
        // `used` never passes the slot's size, so the subtraction cannot wrap.
        if (bytes.size() > slot.size() - used) return false;
        std::memcpy(slot.data() + used, bytes.data(), bytes.size());
        used += bytes.size();
        if (used < slot.size()) slot[used] = 0;
        return true;
    };
    constexpr PathFailure kTooLong{"provided value is too long"};
    bool emitted = false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        start = end + 1;
        // Empty and "." components vanish: "/a//./b" is stored as "a/b". A ".." is stored like any
        // other name.
        if (component.empty() || component == ".") continue;
        if (emitted && !copy("/")) return kTooLong;
        if (!copy(component)) return kTooLong;
        emitted = true;
    }
    if (!emitted) return PathFailure{"paths in archives must have at least one component"};
    // The loop drops a trailing slash as an empty component, so it is put back here, and it needs
    // a free byte of its own.
    if (path.ends_with('/') && !copy("/")) return kTooLong;
    return std::nullopt;
}

// The path without its last component ("" for a single component); a trailing "/" does not
// count as a component.
std::string_view parent_of(std::string_view path) {
    if (path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

Result<void> store_path(Block& header, std::string_view path) {
    const auto failed = [&](PathFailure failure) {
        return fail(AppError::io_message(std::string(failure.reason) + " when setting path for " +
                                         header_path(header)));
    };
    if (path.size() <= kName.width) {
        if (auto failure = copy_path_into(field(header, kName), path)) return failed(*failure);
        return {};
    }
    // Last components are cut off until the rest fits the prefix, so the longest parent of at most
    // 155 bytes wins and the name stays as short as it can be. A 170-byte path with its last slash
    // at index 150 gives 150 bytes of prefix and 19 of name; the slash between them is stored in
    // neither.
    std::string_view head = path;
    do {
        // Unreachable for the walker's paths, whose parents end in "".
        if (head.empty()) {
            return fail(AppError::io_message("path cannot be split to be inserted into archive: " +
                                             utf8::lossy(path)));
        }
        head = parent_of(head);
    } while (head.size() > kPrefix.width);
    if (auto failure = copy_path_into(field(header, kPrefix), head)) return failed(*failure);
    // What follows the prefix must still fit 100 bytes, so a path can fail here though its length
    // is below the two widths together.
    if (auto failure = copy_path_into(field(header, kName), path.substr(head.size() + 1))) {
        return failed(*failure);
    }
    return {};
}

// Blanks around the digits are accepted, since tar writers pad their fields differently. A blank
// field gives no value rather than zero.
std::optional<std::uint64_t> read_octal(std::span<const std::uint8_t> slot) {
    std::string_view text = until_nul(slot);
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    if (text.empty() || text.size() > 22) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        // Tested before the shift, because 22 octal digits carry 66 bits and the value holds 64.
        if (value > (UINT64_MAX >> 3)) return std::nullopt;
        value = (value << 3) | static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<std::uint64_t> read_number(std::span<const std::uint8_t> slot) {
    // The top bit of the first byte marks the base-256 form; an ASCII digit or blank never has it
    // set.
    if ((slot[0] & 0x80) == 0) return read_octal(slot);
    // Base-256 is two's complement: a set sign bit is negative, and high bytes beyond the
    // last eight would be dropped, turning a huge size into a small one.
    const auto high = slot.first(slot.size() - 8);
    if ((high[0] & 0x7F) != 0 ||
        std::any_of(high.begin() + 1, high.end(), [](std::uint8_t b) { return b != 0; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const std::uint8_t byte : slot.last(8))
        value = (value << 8) | byte;
    return value;
}

std::uint64_t checksum_of(std::span<const std::uint8_t, kBlockSize> header) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        // The checksum field counts as eight spaces whatever it holds, so the sum is the same
        // before sealing and when the block is read back.
        const bool in_checksum = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.width;
        sum += in_checksum ? std::uint64_t{' '} : header[i];
    }
    return sum;
}

}  // namespace

Result<Block> start_header(std::string_view stored_path, MemberKind kind) {
    Block header{};
    // The explicit length keeps the closing NUL in the magic; parse_header asks for that byte
    // before it uses a prefix.
    write_text(field(header, kMagic), std::string_view("ustar\0", 6));
    write_text(field(header, kVersion), "00");
    if (auto stored = store_path(header, stored_path); !stored) return fail(stored.error());
    write_octal(field(header, kMode), kind == MemberKind::Directory ? 0755 : 0644);
    write_octal(field(header, kUid), 0);
    write_octal(field(header, kGid), 0);
    write_octal(field(header, kMtime), 0);
    write_octal(field(header, kSize), 0);
    header[kTypeOffset] = kind == MemberKind::Directory ? '5' : '0';
    return header;
}

void set_size(Block& header, std::uint64_t size) {
    const auto slot = field(header, kSize);
    if (size <= kLargestOctalSize) {
        write_octal(slot, size);
        return;
    }
    std::fill(slot.begin(), slot.end(), std::uint8_t{0});
    // Big-endian in the last eight of the twelve bytes: a size of 2^33 puts 2 in slot[7] and zeros
    // after it, and slot[0] becomes 0x80.
    for (std::size_t i = 0; i < 8; ++i) {
        slot[slot.size() - 1 - i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    slot[0] |= 0x80;
}

void seal_checksum(Block& header) {
    // The largest possible sum, 512 * 255 = 130560, takes six octal digits, so it fits the seven
    // this field has.
    write_octal(field(header, kChecksum), checksum_of(header));
}

bool is_zero_block(std::span<const std::uint8_t, kBlockSize> block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

// A block of zeros fails here, as its checksum field has no digits. The zero blocks that end an
// archive must therefore be recognised with is_zero_block before parse_header sees them.
bool has_valid_checksum(std::span<const std::uint8_t, kBlockSize> block) {
    const auto stored = read_octal(field(block, kChecksum));
    return stored && *stored == checksum_of(block);
}

Result<ParsedHeader> parse_header(std::span<const std::uint8_t, kBlockSize> block) {
    if (!has_valid_checksum(block)) {
        return fail(AppError::io_message("archive header checksum mismatch"));
    }
    ParsedHeader parsed;
    const std::string_view name = until_nul(field(block, kName));
    // Older formats use these bytes for other fields; only a ustar header has a prefix.
    const bool is_ustar = until_nul(field(block, kMagic)) == "ustar" &&
                          block[kMagic.offset + 5] == 0 &&
                          until_nul(field(block, kVersion)) == "00";
    const std::string_view prefix = is_ustar ? until_nul(field(block, kPrefix)) : "";
    if (!prefix.empty()) {
        parsed.path.append(prefix);
        parsed.path.push_back('/');
    }
    parsed.path.append(name);
    const auto size = read_number(field(block, kSize));
    if (!size) {
        return fail(AppError::io_message("archive member " + utf8::lossy(parsed.path) +
                                         ": its size is not a number"));
    }
    parsed.size = *size;
    // No type is refused here; which ones to accept is left to the caller.
    parsed.type = static_cast<char>(block[kTypeOffset]);
    return parsed;
}

}  // namespace vorn::ustar
