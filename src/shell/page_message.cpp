/*
 * Turns the page's message text into a command name and raw argument text, checking the size
 * before any JSON is touched. Each failure comes back as the rejection's text.
 */
#include "shell/page_message.hpp"

#include <utility>

#include "json/json_value.hpp"

namespace vorn::shell {

std::expected<PageMessage, std::string> read_page_message(std::string_view text) {
    // The bound is inclusive: 1048576 bytes are still read, 1048577 are refused.
    if (text.size() > kMaxPageMessageBytes) {
        return std::unexpected("IPC message of " + std::to_string(text.size()) +
                               " bytes is larger than the limit of " +
                               std::to_string(kMaxPageMessageBytes) + " bytes");
    }
    const auto malformed = [] { return std::unexpected(std::string(kMalformedMessage)); };
    auto cmd_text = json::member_text(text, "cmd");
    // Only a string is parsed: a name of any other kind is refused as it stands.
    if (!cmd_text || !*cmd_text || !(*cmd_text)->starts_with('"')) return malformed();
    auto cmd = json::parse(**cmd_text);
    if (!cmd) return malformed();
    // A failed lookup is malformed, but absent arguments are not: they become the text "null".
    auto args = json::member_text(text, "args");
    if (!args) return malformed();
    return PageMessage{std::move(cmd->text), *args ? std::string(**args) : std::string("null")};
}

}  // namespace vorn::shell
