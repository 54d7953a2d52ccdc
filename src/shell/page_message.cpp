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
    json::Value* cmd = nullptr;
    if (parsed && parsed->is_object()) {
        for (json::ObjectMember& member : parsed->members) {
            if (member.key == "cmd") {
                cmd = &member.value;
                break;
            }
        }
    }
    if (cmd == nullptr || cmd->type != json::Type::String) {
        return std::unexpected(std::string("malformed IPC message"));
    }
    PageMessage message{std::move(cmd->text), {}};
    for (json::ObjectMember& member : parsed->members) {
        if (member.key == "args") {
            message.args = std::move(member.value);
            break;
        }
    }
    return message;
}

}  // namespace vorn::shell
