/*
 * Turns results and errors into replies, reads single arguments for Args::get, and looks commands
 * up by name. Arguments come from JSON text, a parsed value or a bytes payload, and the kind of
 * source decides how a key is found.
 */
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
    return Args(command);
}

// With text, the returned pointer is to `parsed`, so the caller must keep that alive while it
// reads; with a value, it points into the caller's own tree. Args::get turns a bytes payload away
// first, since std::get would throw on it.
std::expected<const json::Value*, std::string> Args::member(std::string_view key,
                                                            json::Value& parsed) const {
    if (const auto* const* value = std::get_if<const json::Value*>(&source_)) {
        return (*value)->is_object() ? (*value)->find(key) : nullptr;
    }
    auto text = json::member_text(std::get<std::string_view>(source_), key);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return nullptr;
    auto value = json::parse(**text);
    if (!value) return std::unexpected(std::move(value.error()));
    parsed = std::move(*value);
    return &parsed;
}

const Command* find_command(std::string_view name, std::span<const Command> table) {
    for (const Command& command : table) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace vorn::commands
