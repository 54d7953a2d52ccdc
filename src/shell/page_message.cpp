#include "shell/page_message.hpp"

#include <utility>

namespace vorn::shell {

std::expected<PageMessage, std::string> read_page_message(std::string_view text) {
    if (text.size() > kMaxPageMessageBytes) {
        return std::unexpected("IPC message of " + std::to_string(text.size()) +
                               " bytes is larger than the limit of " +
                               std::to_string(kMaxPageMessageBytes) + " bytes");
    }
    auto parsed = json::parse(text);
    json::Value* cmd = parsed && parsed->is_object() ? parsed->find("cmd") : nullptr;
    if (cmd == nullptr || cmd->type != json::Type::String) {
        return std::unexpected(std::string("malformed IPC message"));
    }
    PageMessage message{std::move(cmd->text), {}};
    if (json::Value* args = parsed->find("args")) message.args = std::move(*args);
    return message;
}

}  // namespace vorn::shell
