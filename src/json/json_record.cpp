/*
 * Turns parsed scalar values into C++ strings, booleans and integers, and words the fault when
 * they do not match. Each `read` checks the type, then the range where needed, and assigns `out`
 * only on success, so a failed read leaves the target as it was. Faults combine `describe` for the
 * value found with `Reader::fail` for the position.
 */
#include "json/json_record.hpp"

#include "json/json_writer.hpp"

namespace vorn::json {
namespace {

// Picks the member that is valid for the sign: 18446744073709551615 fits only `unsigned_value`, -5
// only `signed_value`.
std::string integer_text(const Value& v) {
    return v.negative ? std::to_string(v.signed_value) : std::to_string(v.unsigned_value);
}

}  // namespace

std::string describe(const Value& value) {
    switch (value.type) {
        case Type::Null:
            return "null";
        case Type::Boolean:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case Type::Integer:
            return "integer `" + integer_text(value) + "`";
        case Type::Number:
            return "floating point `" + value.text + "`";
        case Type::String:
            return "string " + quote(value.text);
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return "value";
}

ReadResult read(const Value& v, const Reader& r, std::string& out) {
    if (v.type != Type::String) {
        return r.fail("invalid type: " + describe(v) + ", expected a string", v.end);
    }
    out = v.text;
    return {};
}

ReadResult read(const Value& v, const Reader& r, bool& out) {
    if (v.type != Type::Boolean) {
        return r.fail("invalid type: " + describe(v) + ", expected a boolean", v.end);
    }
    out = v.boolean;
    return {};
}

ReadResult read(const Value& v, const Reader& r, std::int64_t& out) {
    if (v.type != Type::Integer) {
        return r.fail("invalid type: " + describe(v) + ", expected i64", v.end);
    }
    // Only a non-negative value can be too large here: 9223372036854775808 fits `unsigned_value`
    // but is one past the i64 maximum.
    if (!v.negative &&
        v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return r.fail("invalid value: " + describe(v) + ", expected i64", v.end);
    }
    out = v.signed_value;
    return {};
}

ReadResult read(const Value& v, const Reader& r, std::int32_t& out) {
    std::int64_t wide = 0;
    if (v.type != Type::Integer) {
        return r.fail("invalid type: " + describe(v) + ", expected i32", v.end);
    }
    // The i64 reader's own fault is dropped so that the message names i32; 2147483648 passes that
    // reader and is refused by the upper bound.
    if (auto ok = read(v, r, wide); !ok || wide < std::numeric_limits<std::int32_t>::min() ||
                                    wide > std::numeric_limits<std::int32_t>::max()) {
        return r.fail("invalid value: " + describe(v) + ", expected i32", v.end);
    }
    out = static_cast<std::int32_t>(wide);
    return {};
}

ReadResult read(const Value& v, const Reader& r, std::uint64_t& out) {
    if (v.type != Type::Integer) {
        return r.fail("invalid type: " + describe(v) + ", expected u64", v.end);
    }
    // The sign is checked before the copy, since `unsigned_value` is not valid for a negative
    // integer.
    if (v.negative) return r.fail("invalid value: " + describe(v) + ", expected u64", v.end);
    out = v.unsigned_value;
    return {};
}

}  // namespace vorn::json
