#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::json {

// Appends `text` as a JSON string: only the quotation mark, the backslash and U+0000..U+001F
// are escaped; everything else, U+007F and non-ASCII included, goes out as its bytes.
void append_quoted(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Compact JSON writer: keys come out in the order they are written, which is how records keep
// their declaration order. Commas are placed automatically.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& string(std::string_view value);
    Writer& integer(std::int64_t value);
    Writer& unsigned_integer(std::uint64_t value);
    Writer& boolean(bool value);
    Writer& null();
    // A value that is already JSON text (a nested record written by its own writer).
    Writer& raw(std::string_view json_text);

    Writer& optional_string(const std::optional<std::string>& value);
    Writer& optional_integer(const std::optional<std::int64_t>& value);

    const std::string& text() const& { return out_; }
    std::string take() && { return std::move(out_); }

private:
    void before_value();

    std::string out_;
    bool need_comma_ = false;
};

}  // namespace vorn::json
