/*
 * Checks sha256_hex against known SHA-256 digests written in lowercase hex.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/content_hash.hpp"

namespace vorn {
namespace {

// The inputs are an empty one, one shorter than a block of 64 bytes, and one of a million bytes,
// which fills exactly 15625 blocks.
TEST(Sha256Hex, GivesThePublishedDigestsInLowercase) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
        EXPECT_EQ(sha256_hex(bytes), c.digest) << c.input.size();
    }
}

}  // namespace
}  // namespace vorn
