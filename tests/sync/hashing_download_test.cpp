#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sync/content_hash.hpp"
#include "sync/hashing_download.hpp"

namespace vorn {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    return bytes;
}

// Several mebibytes: the buffer is mapped and its pages faulted in by the helper threads.
TEST(HashingDownload, KeepsAndHashesEveryByteWhateverLengthWasAnnounced) {
    const std::vector<std::uint8_t> body = pattern((std::size_t{5} << 20) + 123);
    const struct {
        const char* label;
        std::optional<std::uint64_t> announced;
        std::size_t piece;
    } cases[] = {
        {"the right length", body.size(), 16384}, {"no length", std::nullopt, 16384},
        {"too short a length", 1000, 65536},      {"too long a length", 3 * body.size(), 16384},
        {"uneven pieces", body.size(), 4099},
    };
    for (const auto& c : cases) {
        HashingDownload download;
        if (c.announced) download.expect(*c.announced);
        for (std::size_t at = 0; at < body.size(); at += c.piece) {
            const std::size_t size = std::min(c.piece, body.size() - at);
            ASSERT_TRUE(download.take(std::span(body).subspan(at, size))) << c.label;
        }
        EXPECT_EQ(download.finish_hex(), sha256_hex(body)) << c.label;
        EXPECT_TRUE(std::ranges::equal(download.bytes(), body)) << c.label;
    }

    HashingDownload empty;
    empty.expect(0);
    EXPECT_EQ(empty.finish_hex(), sha256_hex({}));
    EXPECT_TRUE(empty.bytes().empty());
}

// A download that fails part-way is dropped unfinished; its threads must end with it.
TEST(HashingDownload, AnUnfinishedDownloadEndsItsThreadsWhenDropped) {
    const std::vector<std::uint8_t> start = pattern(4096);
    HashingDownload download;
    download.expect(std::uint64_t{1} << 30);
    ASSERT_TRUE(download.take(start));
}

}  // namespace
}  // namespace vorn
