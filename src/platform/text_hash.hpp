#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vorn {

// Hashes any text alike, so that a map keyed by strings is searched with a view of one
// without building a string for each look-up.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

}  // namespace vorn
