#pragma once

// Writing a record from the same field list that reads it (json_record.hpp), so that what is
// written is always what the reader takes back: the fields in their order, an empty optional as
// null.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json_record.hpp"
#include "json/json_writer.hpp"

namespace vorn::json {

inline void write_value(Writer& out, const std::string& value) {
    out.string(value);
}
inline void write_value(Writer& out, bool value) {
    out.boolean(value);
}
inline void write_value(Writer& out, std::int64_t value) {
    out.integer(value);
}
inline void write_value(Writer& out, std::int32_t value) {
    out.integer(value);
}
inline void write_value(Writer& out, std::uint64_t value) {
    out.unsigned_integer(value);
}

template <HasSchema T>
void write_value(Writer& out, const T& record);

template <class T>
void write_value(Writer& out, const std::optional<T>& value) {
    if (value) {
        write_value(out, *value);
    } else {
        out.null();
    }
}

template <class T>
void write_value(Writer& out, const std::vector<T>& values) {
    out.begin_array();
    for (const T& value : values)
        write_value(out, value);
    out.end_array();
}

template <HasSchema T>
void write_value(Writer& out, const T& record) {
    out.begin_object();
    std::apply(
        [&](const auto&... fields) {
            ((out.key(fields.key), write_value(out, record.*(fields.member))), ...);
        },
        RecordSchema<T>::fields);
    out.end_object();
}

// The record as a JSON object of its schema's fields.
template <HasSchema T>
std::string write_record(const T& record) {
    Writer out;
    write_value(out, record);
    return std::move(out).take();
}

}  // namespace vorn::json
