#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace vorn {

// Many short texts kept side by side in large blocks, each view valid while the arena lives,
// moves included: the paths of a save's thousands of files without a heap block, and its
// bookkeeping, for each.
class TextArena {
public:
    std::string_view keep(std::string_view text) {
        if (text.empty()) return {};
        if (text.size() > left_) {
            const std::size_t size = text.size() > kBlockBytes / 4 ? text.size() : kBlockBytes;
            // Owned before the list may grow, so that a list that cannot grow frees it.
            auto block = std::make_unique_for_overwrite<char[]>(size);
            blocks_.push_back(std::move(block));
            // A long text takes a block of its own, and the block being filled stays in use.
            if (size != kBlockBytes) return copy_to(blocks_.back().get(), text);
            at_ = blocks_.back().get();
            left_ = size;
        }
        const std::string_view kept = copy_to(at_, text);
        at_ += text.size();
        left_ -= text.size();
        return kept;
    }

private:
    static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

    static std::string_view copy_to(char* at, std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        return {at, text.size()};
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* at_ = nullptr;
    std::size_t left_ = 0;
};

}  // namespace vorn
