#pragma once

// A call of the page as its message carries it, read with a bound on the message's size.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vorn::shell {

// The largest message from the page that is read. The page's largest calls carry a title or a
// few database values, a few KiB; a parsed message takes up to a few hundred times its size,
// so a larger one is refused before it is parsed.
inline constexpr std::size_t kMaxPageMessageBytes = 1024 * 1024;

// The rejection of a message that is not a call.
inline constexpr std::string_view kMalformedMessage = "malformed IPC message";

struct PageMessage {
    std::string cmd;
    // The JSON text of the arguments as the message wrote them; "null" when it has none.
    std::string args;
};

// The text of `{"cmd": name, "args": value, ...}`. A message longer than kMaxPageMessageBytes
// is refused unread; one that is not such an object, as malformed. Only the name becomes a
// value: the arguments stay text until a command reads them. The error is the text of the
// call's rejection.
std::expected<PageMessage, std::string> read_page_message(std::string_view text);

}  // namespace vorn::shell
