#pragma once

// What the page asks of the native dialogs, read from its arguments, and how a pressed
// button becomes the answer. Showing the dialogs is the window's job (gtk/).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json_record.hpp"
#include "json/json_value.hpp"

namespace vorn::shell {

struct OpenDialogOptions {
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> default_path;
    std::optional<std::string> title;
};

struct SaveDialogOptions {
    std::optional<std::string> default_path;
    std::optional<std::string> title;
};

enum class MessageKind : unsigned char { Info, Warning, Error };

struct DialogButton {
    std::string label;   // shown on the button
    std::string answer;  // answered when it is pressed
};

struct ButtonSet {
    std::vector<DialogButton> buttons;
    // The button whose answer stands when the box is closed without pressing one.
    std::size_t dismiss_index = 0;
};

struct MessageDialogRequest {
    std::string message;
    std::optional<std::string> title;
    MessageKind kind = MessageKind::Info;
    ButtonSet buttons;
};

// "Ok", "OkCancel", "YesNo", "YesNoCancel", {"OkCustom": l}, {"OkCancelCustom": [ok, cancel]},
// {"YesNoCancelCustom": [yes, no, cancel]}; absent or null is "Ok". The error describes the
// value that fits none of them.
std::expected<ButtonSet, std::string> read_buttons(const json::Value* buttons);

// Read from the page's argument objects; the error is the whole rejection text.
std::expected<OpenDialogOptions, std::string> read_open_request(const json::Value& args);
std::expected<SaveDialogOptions, std::string> read_save_request(const json::Value& args);
std::expected<MessageDialogRequest, std::string> read_message_request(const json::Value& args);

// The answer of a closed dialog: the pressed button's text, or the dismissing one's.
std::string answer_for(const ButtonSet& set, std::optional<std::size_t> pressed);

}  // namespace vorn::shell

namespace vorn::json {

template <>
struct RecordSchema<shell::OpenDialogOptions> {
    static constexpr std::string_view name = "struct OpenDialogOptions";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    static constexpr auto fields =
        std::make_tuple(json::defaulted("directory", &shell::OpenDialogOptions::directory),
                        json::defaulted("multiple", &shell::OpenDialogOptions::multiple),
                        json::field("defaultPath", &shell::OpenDialogOptions::default_path),
                        json::field("title", &shell::OpenDialogOptions::title));
};

template <>
struct RecordSchema<shell::SaveDialogOptions> {
    static constexpr std::string_view name = "struct SaveDialogOptions";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    static constexpr auto fields =
        std::make_tuple(json::field("defaultPath", &shell::SaveDialogOptions::default_path),
                        json::field("title", &shell::SaveDialogOptions::title));
};

}  // namespace vorn::json
