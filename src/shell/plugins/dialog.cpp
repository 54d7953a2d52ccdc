/*
 * Reads the arguments of the dialog commands into typed requests and maps a pressed button back to
 * its answer text. Open and save options are read through their record schemas, while a message
 * request is put together field by field, with its buttons given by name or as a one-member object
 * of custom labels. Each button set carries a dismiss index, which answer_for uses when no button
 * was pressed.
 */
#include "shell/plugins/dialog.hpp"

#include "commands/command.hpp"
#include "shell/router.hpp"

namespace vorn::shell {
namespace {

constexpr std::string_view kOpen = "plugin:dialog|open";
constexpr std::string_view kSave = "plugin:dialog|save";
constexpr std::string_view kMessage = "plugin:dialog|message";

// Takes the answer first, the reverse of DialogButton's order: standard("Ok", "OK") shows "OK" and
// answers "Ok".
DialogButton standard(std::string_view answer, std::string_view label) {
    return {std::string(label), std::string(answer)};
}

std::expected<std::vector<std::string>, std::string> labels(const json::Value& value,
                                                            std::size_t count) {
    if (value.type != json::Type::Array || value.items.size() != count)
        return std::unexpected("expected a list of " + std::to_string(count) + " labels");
    std::vector<std::string> out;
    for (const json::Value& item : value.items) {
        if (item.type != json::Type::String) return std::unexpected("a label is not a string");
        out.push_back(item.text);
    }
    return out;
}

// The number is the dismiss index, which points at the last button: closing a YesNo box counts as
// "No".
std::expected<ButtonSet, std::string> named_buttons(std::string_view name) {
    if (name == "Ok") return ButtonSet{{standard("Ok", "OK")}, 0};
    if (name == "OkCancel")
        return ButtonSet{{standard("Ok", "OK"), standard("Cancel", "Cancel")}, 1};
    if (name == "YesNo") return ButtonSet{{standard("Yes", "Yes"), standard("No", "No")}, 1};
    if (name == "YesNoCancel")
        return ButtonSet{
            {standard("Yes", "Yes"), standard("No", "No"), standard("Cancel", "Cancel")}, 2};
    return std::unexpected("unknown buttons \"" + std::string(name) + "\"");
}

// The member's key picks the form and its value holds the labels. A custom button answers with its
// own label, so the page gets back the text it supplied.
std::expected<ButtonSet, std::string> custom_buttons(const json::ObjectMember& form) {
    auto custom = [](const std::vector<std::string>& texts) {
        ButtonSet set;
        for (const std::string& text : texts)
            set.buttons.push_back({text, text});
        // The callers pass one, two or three texts, so the subtraction cannot wrap below zero.
        set.dismiss_index = set.buttons.size() - 1;
        return set;
    };
    if (form.key == "OkCustom") {
        if (form.value.type != json::Type::String) return std::unexpected("OkCustom needs a label");
        return custom({form.value.text});
    }
    // Zero marks an unknown key; OkCustom, which takes a bare string and not a list, has already
    // returned.
    std::size_t count = form.key == "OkCancelCustom" ? 2 : form.key == "YesNoCancelCustom" ? 3 : 0;
    if (count == 0) return std::unexpected("unknown buttons `" + form.key + "`");
    auto texts = labels(form.value, count);
    if (!texts) return std::unexpected(form.key + ": " + texts.error());
    return custom(*texts);
}

// The outer result carries a type error, the inner optional an absent or null value.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value& args,
                                                                     std::string_view key) {
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (v->type != json::Type::String)
        return std::unexpected(invalid_args_text(
            key, kMessage, "invalid type: " + json::describe(*v) + ", expected a string"));
    return std::optional<std::string>(v->text);
}

}  // namespace

std::expected<ButtonSet, std::string> read_buttons(const json::Value* buttons) {
    if (buttons == nullptr || buttons->is_null()) return named_buttons("Ok");
    if (buttons->type == json::Type::String) return named_buttons(buttons->text);
    // Exactly one member is required, since its key names the form and a second would be
    // ambiguous.
    if (buttons->is_object() && buttons->members.size() == 1)
        return custom_buttons(buttons->members.front());
    return std::unexpected("invalid buttons: " + json::describe(*buttons));
}

std::expected<OpenDialogOptions, std::string> read_open_request(const json::Value& args) {
    return commands::Args(kOpen, args).get<OpenDialogOptions>("options");
}

std::expected<SaveDialogOptions, std::string> read_save_request(const json::Value& args) {
    return commands::Args(kSave, args).get<SaveDialogOptions>("options");
}

std::expected<MessageDialogRequest, std::string> read_message_request(const json::Value& args) {
    MessageDialogRequest request;
    auto message = commands::Args(kMessage, args).get<std::string>("message");
    if (!message) return std::unexpected(message.error());
    request.message = std::move(*message);

    auto title = optional_text(args, "title");
    if (!title) return std::unexpected(title.error());
    request.title = std::move(*title);

    auto kind = optional_text(args, "kind");
    if (!kind) return std::unexpected(kind.error());
    // An empty optional equals neither text, so an absent kind stays Info, and so does an
    // unrecognised one, without an error.
    if (*kind == "warning") request.kind = MessageKind::Warning;
    if (*kind == "error") request.kind = MessageKind::Error;

    auto buttons = read_buttons(args.is_object() ? args.find("buttons") : nullptr);
    // read_buttons gives only the reason; the argument and command names are added here to make
    // the whole rejection text.
    if (!buttons) return std::unexpected(invalid_args_text("buttons", kMessage, buttons.error()));
    request.buttons = std::move(*buttons);
    return request;
}

std::string answer_for(const ButtonSet& set, std::optional<std::size_t> pressed) {
    // With YesNoCancel, no press gives index 2 and answers "Cancel"; an index of 7 is out of range
    // and falls back to 2 as well.
    std::size_t index = pressed.value_or(set.dismiss_index);
    if (index >= set.buttons.size()) index = set.dismiss_index;
    // The set must hold at least one button, as those from read_buttons do; at() throws on an
    // empty one.
    return set.buttons.at(index).answer;
}

}  // namespace vorn::shell
