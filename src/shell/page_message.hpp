#pragma once

// A call of the page as its message carries it, read with a bound on the message's size.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace vorn::shell {

// The largest message from the page that is read. The page's largest calls carry a title or a
// few database values, a few KiB; a parsed message takes up to a few hundred times its size,
// so a larger one is refused before it is parsed.
inline constexpr std::size_t kMaxPageMessageBytes = 1024 * 1024;

struct PageMessage {
    std::string cmd;
    json::Value args;  // null when the message has none
};

// The text of `{"cmd": name, "args": value, ...}`. A message longer than kMaxPageMessageBytes
// is refused unread; one that is not such an object, as malformed. The error is the text of
// the call's rejection.
std::expected<PageMessage, std::string> read_page_message(std::string_view text);

}  // namespace vorn::shell
