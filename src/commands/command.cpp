#include "commands/command.hpp"

#include "json/json_writer.hpp"

namespace vorn::commands {

Reply answer(const Result<std::string>& result) {
    if (result) return Reply{true, *result};
    return Reply{false, result.error().serialize()};
}

Reply reject_text(std::string_view text) {
    return Reply{false, json::quote(text)};
}

Args Args::bytes_payload(std::string_view command) {
    return Args(command, nullptr);
}

const Command* find_command(std::string_view name, std::span<const Command> table) {
    for (const Command& command : table) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace vorn::commands
