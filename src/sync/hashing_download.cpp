#include "sync/hashing_download.hpp"

#include <algorithm>
#include <cstring>

#include "platform/thread_budget.hpp"

namespace vorn {
namespace {

// Far enough that the faulting threads never wait for the bytes, near enough that a length
// announced but not sent costs little.
constexpr std::size_t kFaultAhead = std::size_t{64} << 20;

unsigned helpers_on(Helpers helpers, unsigned cores) {
    return helpers == Helpers::NoneStarted ? 0 : thread_budget::helpers_per_call(cores);
}

unsigned hashers_on(Helpers helpers, unsigned cores) {
    return std::min(thread_budget::kDownloadHashers, helpers_on(helpers, cores));
}

}  // namespace

HashingDownload::HashingDownload(Helpers helpers, unsigned cores)
    : page_faulters_(std::min(thread_budget::kPageFaulters,
                              helpers_on(helpers, cores) - hashers_on(helpers, cores))) {
    hasher_.emplace(hashers_on(helpers, cores), [this] { hash_as_bytes_arrive(); });
}

HashingDownload::~HashingDownload() {
    stop_hashing();
    // Joined here; what the thread failed with no longer matters once nobody asks for the hash.
    hasher_.reset();
}

void HashingDownload::expect(std::uint64_t length) noexcept {
    try {
        if (length <= buffer_.size()) return;
        // Its threads touch the buffer that is about to move.
        faulter_.reset();
        make_room(static_cast<std::size_t>(length));
        // A small buffer is neither mapped on its own nor worth the threads.
        if (length >= large_buffer::kMappedFrom) {
            faulter_.emplace(std::span(buffer_), kFaultAhead, page_faulters_);
        }
    } catch (...) {
        // A length beyond what memory, or a vector, allows may still be a lie; the bytes decide.
    }
}

bool HashingDownload::take(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t needed = filled_ + bytes.size();
    if (needed > buffer_.size()) {
        faulter_.reset();
        try {
            make_room(std::max(needed, 2 * buffer_.size()));
        } catch (...) {
            return false;
        }
    }
    std::memcpy(buffer_.data() + filled_, bytes.data(), bytes.size());
    filled_ = needed;
    if (faulter_) faulter_->reached(filled_);
    {
        std::lock_guard lock(mutex_);
        received_ = filled_;
    }
    changed_.notify_all();
    return true;
}

std::string HashingDownload::finish_hex() {
    faulter_.reset();
    stop_hashing();
    hasher_->join();
    stream_.update(bytes().subspan(hashed_));
    return stream_.finish_hex();
}

void HashingDownload::make_room(std::size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !hashing_; });
    // Only the bytes received move with the buffer.
    buffer_.resize(filled_);
    buffer_.reserve(size);
    buffer_.resize(size);
}

void HashingDownload::hash_as_bytes_arrive() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return received_ > hashed_ || finished_; });
        if (received_ == hashed_) return;
        const std::span<const std::uint8_t> next(buffer_.data() + hashed_, received_ - hashed_);
        hashing_ = true;
        lock.unlock();
        stream_.update(next);
        lock.lock();
        hashed_ += next.size();
        hashing_ = false;
        changed_.notify_all();
    }
}

void HashingDownload::stop_hashing() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

}  // namespace vorn
