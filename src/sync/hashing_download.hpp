#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "api/http_transport.hpp"
#include "archive/content_hash.hpp"
#include "platform/helper_threads.hpp"
#include "platform/large_buffer.hpp"
#include "platform/page_faulter.hpp"
#include "platform/thread_budget.hpp"

namespace vorn {

// A downloaded archive held whole in one buffer of its own, its size taken from the length the
// answer announces, its pages faulted in ahead of the bytes, and hashed by a thread of its own
// close behind them as they arrive, so that the hash is ready soon after the last byte. The
// threads end with finish_hex, or when this goes. Without its threads, finish_hex hashes every
// byte itself. On a machine of `cores` cores its threads stay within the cores less one: the
// hasher first, then as many page faulters as are left.
class HashingDownload final : public http::BodySink {
public:
    explicit HashingDownload(Helpers helpers = Helpers::AsBudgeted,
                             unsigned cores = thread_budget::machine_cores());
    ~HashingDownload() override;
    HashingDownload(const HashingDownload&) = delete;
    HashingDownload& operator=(const HashingDownload&) = delete;

    void expect(std::uint64_t length) noexcept override;
    bool take(std::span<const std::uint8_t> bytes) noexcept override;

    // sha256_hex of every byte taken; nothing may be taken afterwards. Throws what the hashing
    // thread threw, if it failed.
    std::string finish_hex();
    // Every byte taken, once finish_hex has answered.
    std::span<const std::uint8_t> bytes() const { return std::span(buffer_).first(filled_); }

private:
    void make_room(std::size_t size);
    void hash_as_bytes_arrive();
    void stop_hashing();

    // Only the receiving thread changes the buffer or `filled_`; the hashing thread reads the
    // bytes below `received_` without the lock, so the buffer moves only while it is idle.
    const unsigned page_faulters_;
    UnzeroedByteBuffer buffer_;
    std::size_t filled_ = 0;
    std::optional<PageFaulter> faulter_;  // over the announced length
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t received_ = 0;  // guarded by mutex_, as are the three below
    std::size_t hashed_ = 0;
    bool hashing_ = false;
    bool finished_ = false;
    Sha256Stream stream_;
    // Last, so that it starts once the rest exists.
    std::optional<HelperThreads> hasher_;
};

}  // namespace vorn
