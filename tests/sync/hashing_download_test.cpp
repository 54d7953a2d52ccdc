#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "archive/content_hash.hpp"
#include "platform/thread_budget.hpp"
#include "sync/hashing_download.hpp"

namespace vorn {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    return bytes;
}

std::ptrdiff_t threads_of_this_process() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
}

// Several mebibytes: the buffer is mapped and its pages faulted in by the helper threads, or,
// without them, every byte is hashed at the end.
TEST(HashingDownload, KeepsAndHashesEveryByteWhateverLengthWasAnnounced) {
    const std::vector<std::uint8_t> body = pattern((std::size_t{5} << 20) + 123);
    const struct {
        const char* label;
        std::optional<std::uint64_t> announced;
        std::size_t piece;
        // Announced again after the first piece, as a longer length moves the buffer.
        std::optional<std::uint64_t> announced_again = std::nullopt;
    } cases[] = {
        {"the right length", body.size(), 16384},
        {"no length", std::nullopt, 16384},
        {"too short a length", 1000, 65536},
        {"too long a length", 3 * body.size(), 16384},
        {"uneven pieces", body.size(), 4099},
        {"a short length, then the right one", 2 << 20, 16384, body.size()},
    };
    for (const Helpers helpers : {Helpers::AsBudgeted, Helpers::NoneStarted}) {
        SCOPED_TRACE(helpers == Helpers::AsBudgeted ? "with its threads" : "without threads");
        for (const auto& c : cases) {
            HashingDownload download(helpers);
            if (c.announced) download.expect(*c.announced);
            for (std::size_t at = 0; at < body.size(); at += c.piece) {
                const std::size_t size = std::min(c.piece, body.size() - at);
                ASSERT_TRUE(download.take(std::span(body).subspan(at, size))) << c.label;
                if (at == 0 && c.announced_again) download.expect(*c.announced_again);
            }
            EXPECT_EQ(download.finish_hex(), sha256_hex(body)) << c.label;
            EXPECT_TRUE(std::ranges::equal(download.bytes(), body)) << c.label;
        }

        HashingDownload empty(helpers);
        empty.expect(0);
        EXPECT_EQ(empty.finish_hex(), sha256_hex({}));
        EXPECT_TRUE(empty.bytes().empty());
    }
}

// An announced length is only a hint, also one that no vector can hold: whatever making room
// for it throws stays inside, and the bytes that come are kept and hashed.
TEST(HashingDownload, ALengthPastAnyBufferIsOnlyAHint) {
    const std::vector<std::uint8_t> body = pattern(100000);
    for (const std::uint64_t announced :
         {std::uint64_t{9300000000000000000u}, std::numeric_limits<std::uint64_t>::max(),
          std::uint64_t{1} << 62}) {
        SCOPED_TRACE(announced);
        HashingDownload download;
        download.expect(announced);
        ASSERT_TRUE(download.take(body));
        EXPECT_EQ(download.finish_hex(), sha256_hex(body));
        EXPECT_TRUE(std::ranges::equal(download.bytes(), body));
    }
}

// Its threads stay within the machine's cores less one, the hasher first; and a download that
// fails part-way is dropped unfinished, so its threads must end with it.
TEST(HashingDownload, ItsThreadsStayWithinTheCoresLessOneAndEndWhenDropped) {
    // A sanitizer's runtime starts a thread of its own beside the first one a program starts.
    std::thread([] {}).join();
    const std::ptrdiff_t before = threads_of_this_process();
    const struct {
        unsigned cores;
        std::ptrdiff_t helpers;
    } cases[] = {{1, 0},
                 {2, 1},
                 {3, 2},
                 {4, 3},
                 {64, thread_budget::kDownloadHashers + thread_budget::kPageFaulters}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cores);
        {
            HashingDownload download(Helpers::AsBudgeted, c.cores);
            download.expect(std::uint64_t{1} << 30);
            ASSERT_TRUE(download.take(pattern(4096)));
            EXPECT_EQ(threads_of_this_process(), before + c.helpers);
        }
        // A joined thread can still be listed for a moment while the kernel lets it go.
        for (int waited = 0; threads_of_this_process() != before && waited < 500; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(threads_of_this_process(), before);
    }
}

}  // namespace
}  // namespace vorn
