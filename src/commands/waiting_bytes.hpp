#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace vorn::commands {

// What the calls waiting on one lane hold, in bytes, kept within a bound: a call takes a charge
// before it may wait and gives it back once it runs.
class WaitingBytes {
public:
    // Held by one waiting call, and given back when it goes or when released before.
    class Charge {
    public:
        Charge(Charge&& other) noexcept
            : account_(std::exchange(other.account_, nullptr)), bytes_(other.bytes_) {}
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        Charge& operator=(Charge&&) = delete;
        ~Charge() { release(); }

        void release() noexcept {
            if (account_ != nullptr) std::exchange(account_, nullptr)->held_ -= bytes_;
        }

    private:
        friend class WaitingBytes;
        Charge(WaitingBytes& account, std::size_t bytes) : account_(&account), bytes_(bytes) {}

        WaitingBytes* account_;
        std::size_t bytes_;
    };

    explicit WaitingBytes(std::size_t most) : most_(most) {}
    WaitingBytes(const WaitingBytes&) = delete;
    WaitingBytes& operator=(const WaitingBytes&) = delete;

    // A charge of `bytes`; none when, with those already held, it would pass the bound.
    std::optional<Charge> charge(std::size_t bytes) {
        std::size_t held = held_.load();
        do {
            if (bytes > most_ || held > most_ - bytes) return std::nullopt;
        } while (!held_.compare_exchange_weak(held, held + bytes));
        return Charge(*this, bytes);
    }

private:
    const std::size_t most_;
    std::atomic<std::size_t> held_ = 0;
};

}  // namespace vorn::commands
