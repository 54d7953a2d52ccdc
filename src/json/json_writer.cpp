/*
 * Builds compact JSON in one string, escaping text as it goes in. Keys and values pass through
 * `before_value`, which places a comma when `need_comma_` is set. Opening a container or writing a
 * key clears the flag; a finished value or a closed container sets it. Nesting is not tracked, so
 * callers must pair the begin and end calls.
 */
#include "json/json_writer.hpp"

namespace vorn::json {

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        // Plain `char` may be signed, and a UTF-8 byte such as 0xC3 would then be negative and
        // pass the `< 0x20` test as a control character.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0x0f]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

void Writer::before_value() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_object() {
    out_.push_back('}');
    // Even an empty object is a finished value: in `[{},1]` the flag set here gives the comma
    // before 1.
    need_comma_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_.push_back(':');
    // Keeps a comma from following the colon; the value's own `before_value` sets the flag again
    // for the next key.
    need_comma_ = false;
    return *this;
}

Writer& Writer::string(std::string_view value) {
    before_value();
    append_quoted(out_, value);
    return *this;
}

Writer& Writer::integer(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

// The text goes in unchanged and counts as one value for the commas, so it must be exactly one
// complete JSON value.
Writer& Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
    return *this;
}

Writer& Writer::optional_string(const std::optional<std::string>& value) {
    return value ? string(*value) : null();
}

Writer& Writer::optional_integer(const std::optional<std::int64_t>& value) {
    return value ? integer(*value) : null();
}

}  // namespace vorn::json
