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

std::optional<Reply> out_of_memory_answer() noexcept {
    try {
        // Written once; a throw leaves it to be written at the next call.
        static const std::string json = answer(fail(AppError::internal("out of memory"))).json;
        return Reply{false, json};
    } catch (...) {
        return std::nullopt;
    }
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
