#pragma once

// Strict reading of records from JSON: the one set of rules every record of the system uses.
//
// A record type opts in by specialising `RecordSchema`:
//
//   template <> struct json::RecordSchema<SlotRef> {
//       static constexpr std::string_view name = "struct SlotRef";
//       static constexpr ArrayForm array_form = ArrayForm::Allowed;
//       static constexpr auto fields = std::make_tuple(
//           json::field("id", &SlotRef::id), json::field("name", &SlotRef::name), ...);
//   };
//
// Rules: keys in any order; unknown keys skipped with their value; a known key twice is a
// fault; a missing required key is a fault named in backquotes with the position where
// reading stopped; an optional (std::optional) key missing or null is none; a `defaulted`
// key missing is its default and null is a fault; integers without fraction or exponent
// within the field's width; where allowed, an array of the values in declaration order with
// trailing optionals left off.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/json_value.hpp"

namespace vorn::json {

enum class ArrayForm : std::uint8_t { Refused, Allowed };
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class Record, class T>
struct Field {
    std::string_view key;
    T Record::*member;
    Presence presence;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A field whose presence follows from its type: std::optional is optional, the rest required.
template <class Record, class T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member) {
    return {key, member, IsOptional<T>::value ? Presence::Optional : Presence::Required};
}

// A field that takes its value-initialised default when missing; null is still a fault.
template <class Record, class T>
constexpr Field<Record, T> defaulted(std::string_view key, T Record::*member) {
    return {key, member, Presence::Defaulted};
}

template <class Record>
struct RecordSchema;  // specialised per record type

template <class T>
concept HasSchema = requires {
    RecordSchema<T>::fields;
};

using ReadResult = std::expected<void, std::string>;

// Where the value came from: positions are reported only for values parsed from text.
class Reader {
public:
    explicit Reader(std::string_view source = {}) : source_(source) {}
    std::unexpected<std::string> fail(std::string message, std::size_t offset) const {
        return std::unexpected(std::move(message) + position_suffix(source_, offset));
    }

private:
    std::string_view source_;
};

// "string \"abc\"", "integer `5`", ... : how a value is named in a fault description.
std::string describe(const Value& value);

ReadResult read(const Value& v, const Reader& r, std::string& out);
ReadResult read(const Value& v, const Reader& r, bool& out);
ReadResult read(const Value& v, const Reader& r, std::int64_t& out);
ReadResult read(const Value& v, const Reader& r, std::int32_t& out);
ReadResult read(const Value& v, const Reader& r, std::uint64_t& out);

template <HasSchema T>
ReadResult read(const Value& v, const Reader& r, T& out);

template <class T>
ReadResult read(const Value& v, const Reader& r, std::vector<T>& out) {
    if (v.type != Type::Array) {
        return r.fail("invalid type: " + describe(v) + ", expected a sequence", v.end);
    }
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
        T element{};
        if (auto ok = read(item, r, element); !ok) return ok;
        out.push_back(std::move(element));
    }
    return {};
}

template <class T>
ReadResult read(const Value& v, const Reader& r, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    if (auto ok = read(v, r, inner); !ok) return ok;
    out = std::move(inner);
    return {};
}

namespace detail {

template <class Record, class F>
ReadResult read_field(const Value& v, const Reader& r, Record& record, const F& f) {
    if (f.presence == Presence::Defaulted && v.is_null()) {
        return r.fail("invalid type: null, expected " + std::string(f.key), v.end);
    }
    return read(v, r, record.*(f.member));
}

// Calls fn(index_constant, field) for the field whose index equals `index`.
template <class Tuple, class Fn, std::size_t... I>
void visit_field(const Tuple& fields, std::size_t index, Fn&& fn, std::index_sequence<I...>) {
    ((I == index ? fn(std::get<I>(fields)) : void()), ...);
}

}  // namespace detail

template <HasSchema T>
ReadResult read(const Value& v, const Reader& r, T& out) {
    using Schema = RecordSchema<T>;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Schema::fields)>>;
    constexpr auto indices = std::make_index_sequence<count>{};
    const std::string expected = std::string(Schema::name);

    constexpr auto keys =
        std::apply([](const auto&... f) { return std::array<std::string_view, count>{f.key...}; },
                   Schema::fields);
    constexpr auto presence =
        std::apply([](const auto&... f) { return std::array<Presence, count>{f.presence...}; },
                   Schema::fields);

    T record{};
    ReadResult result{};
    auto read_at = [&](std::size_t index, const Value& value) {
        detail::visit_field(
            Schema::fields, index,
            [&](const auto& f) { result = detail::read_field(value, r, record, f); }, indices);
        return result;
    };

    if (v.type == Type::Object) {
        std::array<bool, count> seen{};
        for (const ObjectMember& m : v.members) {
            std::size_t index = count;
            for (std::size_t i = 0; i < count; ++i) {
                if (keys[i] == m.key) index = i;
            }
            if (index == count) continue;
            if (seen[index]) {
                return r.fail("duplicate field `" + m.key + "`", m.value.end);
            }
            seen[index] = true;
            if (auto ok = read_at(index, m.value); !ok) return ok;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!seen[i] && presence[i] == Presence::Required) {
                return r.fail("missing field `" + std::string(keys[i]) + "`", v.end);
            }
        }
        out = std::move(record);
        return {};
    }

    if (v.type == Type::Array && Schema::array_form == ArrayForm::Allowed) {
        if (v.items.size() > count) {
            return r.fail("invalid length " + std::to_string(v.items.size()) +
                              ", expected fewer elements in array",
                          v.end);
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (i < v.items.size()) {
                if (auto ok = read_at(i, v.items[i]); !ok) return ok;
            } else if (presence[i] == Presence::Required) {
                return r.fail("invalid length " + std::to_string(v.items.size()) + ", expected " +
                                  expected + " with " + std::to_string(count) + " elements",
                              v.end);
            }
        }
        out = std::move(record);
        return {};
    }

    return r.fail("invalid type: " + describe(v) + ", expected " + expected, v.end);
}

// Parses `text` (the whole text one value, of at most `max_values` values) and reads it as T.
template <class T>
std::expected<T, std::string> read_text(std::string_view text,
                                        std::size_t max_values = kAnyNumberOfValues) {
    auto value = parse(text, RepeatedKeys::Keep, max_values);
    if (!value) return std::unexpected(value.error());
    T out{};
    if (auto ok = read(*value, Reader(text), out); !ok) return std::unexpected(ok.error());
    return out;
}

// Reads a value that was parsed elsewhere (a command argument): no positions.
template <class T>
std::expected<T, std::string> read_value(const Value& value) {
    T out{};
    if (auto ok = read(value, Reader(), out); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace vorn::json
