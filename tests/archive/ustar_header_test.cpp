/*
 * Checks how the 12-byte size field at offset 124 of a ustar header is written and read back, in
 * octal and in base 256. Headers are started, given a size, sealed and parsed. Sealing comes after
 * the size is set, because the checksum covers those bytes.
 */
#include "archive/ustar_header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/archive_fixtures.hpp"

namespace vorn {
namespace {

using testing::Bytes;

// Eleven octal digits reach 8^11 - 1 = 2^33 - 1. From 2^33 on, the first byte is 0x80 and a
// big-endian number follows: the 2 in the fifth byte from the end is worth 2 * 2^32.
TEST(UstarHeader, SizesFromEightToTheEleventhUseTheBase256Form) {
    const struct {
        std::uint64_t size;
        Bytes field;
    } cases[] = {
        {(std::uint64_t{1} << 33) - 1, testing::bytes_of(std::string_view("77777777777\0", 12))},
        {std::uint64_t{1} << 33, Bytes{0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}},
        {0x0102030405060708, Bytes{0x80, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        auto header = ustar::start_header("big.bin", ustar::MemberKind::File);
        ASSERT_TRUE(header);
        ustar::set_size(*header, c.size);
        ustar::seal_checksum(*header);
        EXPECT_EQ(Bytes(header->begin() + 124, header->begin() + 136), c.field);
        auto parsed = ustar::parse_header(*header);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->size, c.size);
    }
}

// The fields are copied in by hand to cover forms beyond valid sizes. In 0x81 the lowest bit is
// worth 2^88; dropping it would leave 5.
TEST(UstarHeader, Base256SizesAreReadWholeOrRefused) {
    const struct {
        Bytes field;
        std::optional<std::uint64_t> size;
    } cases[] = {
        {Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 5},
        {Bytes{0x80, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, INT64_MAX},
        // Negative: the sign bit of the first byte.
        {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 5}, std::nullopt},
        {Bytes{0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, std::nullopt},
        // 2^64 + 5 must not be read as 5.
        {Bytes{0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5}, std::nullopt},
        {Bytes{0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto header = ustar::start_header("big.bin", ustar::MemberKind::File);
        ASSERT_TRUE(header);
        std::copy(c.field.begin(), c.field.end(), header->begin() + 124);
        ustar::seal_checksum(*header);
        auto parsed = ustar::parse_header(*header);
        if (c.size) {
            ASSERT_TRUE(parsed) << parsed.error().message();
            EXPECT_EQ(parsed->size, *c.size);
        } else {
            ASSERT_FALSE(parsed) << parsed->size;
            EXPECT_EQ(parsed.error().kind(), ErrorKind::Io);
        }
    }
}

}  // namespace
}  // namespace vorn
