#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "api/http_transport.hpp"
#include "platform/large_buffer.hpp"
#include "sync/content_hash.hpp"

namespace vorn {

// A downloaded archive held whole in one buffer of its own, its size taken from the length the
// answer announces, its pages faulted in ahead of the bytes, and hashed by a thread of its own
// close behind them as they arrive, so that the hash is ready soon after the last byte. The
// threads end with finish_hex, or when this goes.
class HashingDownload final : public http::BodySink {
public:
    HashingDownload();
    ~HashingDownload() override;
    HashingDownload(const HashingDownload&) = delete;
    HashingDownload& operator=(const HashingDownload&) = delete;

    void expect(std::uint64_t length) noexcept override;
    bool take(std::span<const std::uint8_t> bytes) noexcept override;

    // sha256_hex of every byte taken; nothing may be taken afterwards.
    std::string finish_hex();
    // Every byte taken, once finish_hex has answered.
    std::span<const std::uint8_t> bytes() const { return std::span(buffer_).first(filled_); }

private:
    void make_room(std::size_t size);
    void hash_as_bytes_arrive();
    void stop_hashing();

    // Only the receiving thread changes the buffer or `filled_`; the hashing thread reads the
    // bytes below `received_` without the lock, so the buffer moves only while it is idle.
    ByteBuffer buffer_;
    std::size_t filled_ = 0;
    std::optional<PageFaulter> faulter_;  // over the announced length
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t received_ = 0;  // guarded by mutex_, as are the three below
    std::size_t hashed_ = 0;
    bool hashing_ = false;
    bool finished_ = false;
    Sha256Stream stream_;
    std::jthread hasher_;  // none when the system refused it
};

}  // namespace vorn
