#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::json {

enum class Type : std::uint8_t { Null, Boolean, Integer, Number, String, Array, Object };

struct ObjectMember;

// A parsed JSON value that keeps what the record readers need and the generic parser drops:
// every member of an object in order (repeated keys included) and where each value ends.
struct Value {
    Type type = Type::Null;
    bool boolean = false;
    // Integer: written without fraction or exponent and within the 64-bit ranges.
    bool negative = false;
    std::int64_t signed_value = 0;     // valid when negative, or when it fits
    std::uint64_t unsigned_value = 0;  // valid when !negative
    // String: the decoded text. Number: the text as written (a fraction, an exponent, or an
    // integer outside the 64-bit ranges).
    std::string text;
    std::vector<Value> items;
    std::vector<ObjectMember> members;
    // Byte offset just past the value in the source text; 0 for values built in memory.
    std::size_t end = 0;

    bool is_null() const { return type == Type::Null; }
    bool is_object() const { return type == Type::Object; }
    // First member with this key, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
};

struct ObjectMember {
    std::string key;
    Value value;
};

enum class RepeatedKeys : std::uint8_t {
    Keep,      // every member stays, so record readers can refuse a repeated field
    KeepLast,  // a later member replaces an earlier one, as a generic JSON object would
};

inline constexpr std::size_t kAnyNumberOfValues = std::numeric_limits<std::size_t>::max();
// How the error of a text of more values than allowed starts.
inline constexpr std::string_view kTooManyValues = "more than the allowed number of values";

// Parses the whole text as one JSON value, white space (space, tab, LF, CR) around it only.
// A byte-order mark is a fault, and so are more than `max_values` values in all (objects and
// arrays count too). The error text ends with " at line L column C".
std::expected<Value, std::string> parse(std::string_view text,
                                        RepeatedKeys repeated = RepeatedKeys::Keep,
                                        std::size_t max_values = kAnyNumberOfValues);

// The text of the value of the first member named `key` of the object that the whole of
// `text` is, as written there; none when `text` is not an object or has no such member. The
// text is checked as `parse` checks it, but no value is built: reading one member of a large
// text costs that member, not the text.
std::expected<std::optional<std::string_view>, std::string> member_text(std::string_view text,
                                                                        std::string_view key);

// " at line L column C" for a byte offset of `source`; empty when `source` is empty.
std::string position_suffix(std::string_view source, std::size_t offset);

// Compact JSON text of a value, in member order.
std::string to_json(const Value& value);

}  // namespace vorn::json
