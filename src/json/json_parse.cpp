#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "json/json_value.hpp"
#include "json/json_writer.hpp"

namespace vorn::json {
namespace {

// Walks the input for the parser and remembers how far it has read, so that each
// event can be given a position in the source.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* current, const char* base, std::size_t* consumed)
        : current_(current), base_(base), consumed_(consumed) {}

    reference operator*() const { return *current_; }
    TrackingIterator& operator++() {
        ++current_;
        if (consumed_ != nullptr) *consumed_ = static_cast<std::size_t>(current_ - base_);
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return current_ == other.current_; }

private:
    const char* current_ = nullptr;
    const char* base_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

// Values are destroyed and written recursively, so nesting is bounded well below what a
// worker thread's stack holds; no record of the system comes near it.
constexpr std::size_t kMaxDepth = 128;

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The parser's own words for a syntax fault, with the position in `source` and without the
// text it stopped in, which may be a credential.
std::string syntax_fault(std::string_view source, std::size_t position,
                         const std::string& last_token, const nlohmann::detail::exception& ex) {
    if (source.empty()) return "EOF while parsing a value at line 1 column 0";
    std::string what = ex.what();
    // Keep only the parser's own words, not its numbering or position.
    if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    const std::string echo = "; last read: '" + last_token + "'";
    if (auto at = what.find(echo); at != std::string::npos) what.erase(at, echo.size());
    // `position` counts the characters read, the offending one included; at the end of the
    // input it is one past the last character.
    return what + position_suffix(source, std::min(position, source.size()));
}

// Where a value that the lexer has just read ends: it reads one character past a number
// before it stops.
std::size_t value_end(std::string_view source, std::size_t consumed, bool number) {
    if (number && consumed > 0 && consumed <= source.size() &&
        !is_number_char(source[consumed - 1]))
        return consumed - 1;
    return consumed;
}

std::string too_deep(std::string_view source, std::size_t consumed) {
    return "recursion limit exceeded" + position_suffix(source, consumed);
}

class TreeBuilder {
public:
    using json = nlohmann::json;

    TreeBuilder(std::string_view source, const std::size_t* consumed, RepeatedKeys repeated,
                std::size_t max_values)
        : source_(source), consumed_(consumed), repeated_(repeated), max_values_(max_values) {}

    bool null() { return put(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.type = Type::Boolean;
        v.boolean = b;
        return put(std::move(v));
    }
    bool number_integer(json::number_integer_t n) {
        Value v;
        v.type = Type::Integer;
        v.negative = n < 0;
        v.signed_value = n;
        if (n >= 0) v.unsigned_value = static_cast<std::uint64_t>(n);
        return put_number(std::move(v));
    }
    bool number_unsigned(json::number_unsigned_t n) {
        Value v;
        v.type = Type::Integer;
        v.unsigned_value = n;
        v.signed_value = static_cast<std::int64_t>(n);  // meaningful only when it fits
        return put_number(std::move(v));
    }
    bool number_float(json::number_float_t, const json::string_t& raw) {
        Value v;
        v.type = Type::Number;
        v.text = raw;
        return put_number(std::move(v));
    }
    bool string(json::string_t& s) {
        Value v;
        v.type = Type::String;
        v.text = std::move(s);
        return put(std::move(v));
    }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        Value v;
        v.type = Type::Object;
        return open(std::move(v));
    }
    bool key(json::string_t& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        Value v;
        v.type = Type::Array;
        return open(std::move(v));
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex) {
        error_ = syntax_fault(source_, position, last_token, ex);
        return false;
    }

    Value take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    std::size_t here() const { return consumed_ != nullptr ? *consumed_ : 0; }

    bool put_number(Value v) {
        v.end = value_end(source_, here(), /*number=*/true);
        return place(std::move(v));
    }
    bool put(Value v) {
        v.end = here();
        return place(std::move(v));
    }
    bool place(Value v) {
        if (!count_value()) return false;
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Value& parent = *stack_.back();
        if (parent.type == Type::Array) {
            parent.items.push_back(std::move(v));
            return true;
        }
        if (ObjectMember* existing = member_to_replace()) {
            existing->value = std::move(v);
            return true;
        }
        add_member(parent, std::move(v));
        return true;
    }
    bool open(Value v) {
        if (!count_value()) return false;
        if (stack_.size() >= kMaxDepth) {
            error_ = too_deep(source_, here());
            return false;
        }
        Value* slot = nullptr;
        if (stack_.empty()) {
            root_ = std::move(v);
            slot = &root_;
        } else {
            Value& parent = *stack_.back();
            if (parent.type == Type::Array) {
                parent.items.push_back(std::move(v));
                slot = &parent.items.back();
            } else if (ObjectMember* existing = member_to_replace()) {
                existing->value = std::move(v);
                slot = &existing->value;
            } else {
                slot = &add_member(parent, std::move(v)).value;
            }
        }
        stack_.push_back(slot);
        keys_.emplace_back();
        return true;
    }
    bool close() {
        stack_.back()->end = here();
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }

    // A text of many small values costs far more as a tree than as text.
    bool count_value() {
        if (++values_ <= max_values_) return true;
        error_ = std::string(kTooManyValues) + " (" + std::to_string(max_values_) + ")" +
                 position_suffix(source_, here());
        return false;
    }

    // With KeepLast, the earlier member of the pending key, found without a scan of the
    // members: an object of many keys must not cost their square.
    ObjectMember* member_to_replace() {
        if (repeated_ != RepeatedKeys::KeepLast) return nullptr;
        const auto known = keys_.back().find(pending_key_);
        return known == keys_.back().end() ? nullptr : &stack_.back()->members[known->second];
    }

    ObjectMember& add_member(Value& parent, Value v) {
        if (repeated_ == RepeatedKeys::KeepLast) {
            keys_.back().emplace(pending_key_, parent.members.size());
        }
        parent.members.push_back(ObjectMember{std::move(pending_key_), std::move(v)});
        return parent.members.back();
    }

    std::string_view source_;
    const std::size_t* consumed_;
    RepeatedKeys repeated_;
    Value root_;
    // Pointers stay valid: a container only grows while its last child is open and the
    // open child is always its last element.
    std::vector<Value*> stack_;
    // For each open value, with KeepLast, where each key of an object is among its members.
    std::vector<std::unordered_map<std::string, std::size_t>> keys_;
    std::size_t max_values_;
    std::size_t values_ = 0;
    std::string pending_key_;
    std::string error_;
};

// Finds where the value of one member of the outermost object lies in the text, checking the
// whole text as TreeBuilder does but building nothing.
class MemberFinder {
public:
    using json = nlohmann::json;

    MemberFinder(std::string_view source, const std::size_t* consumed, std::string_view key)
        : source_(source), consumed_(consumed), key_(key) {}

    bool null() { return scalar(false); }
    bool boolean(bool) { return scalar(false); }
    bool number_integer(json::number_integer_t) { return scalar(true); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(true); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(true); }
    bool string(json::string_t&) { return scalar(false); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(/*object=*/true); }
    bool key(json::string_t& k) {
        if (depth_ == 1 && root_is_object_ && !found_ && !begin_ && k == key_)
            begin_ = value_begin(*consumed_);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(/*object=*/false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex) {
        error_ = syntax_fault(source_, position, last_token, ex);
        return false;
    }

    // Where the member's value lies; none when there was no such member.
    std::optional<std::string_view> found() const {
        if (!found_) return std::nullopt;
        return source_.substr(*begin_, end_ - *begin_);
    }
    const std::string& error() const { return error_; }

private:
    // The key has just been read: its value starts after the colon and the white space
    // around it.
    std::size_t value_begin(std::size_t at) const {
        auto skip_space = [&] {
            while (at < source_.size() && (source_[at] == ' ' || source_[at] == '\t' ||
                                           source_[at] == '\n' || source_[at] == '\r'))
                ++at;
        };
        skip_space();
        if (at < source_.size() && source_[at] == ':') ++at;
        skip_space();
        return at;
    }

    bool scalar(bool number) {
        if (depth_ == 1 && begin_ && !found_) finish(value_end(source_, *consumed_, number));
        return true;
    }
    bool open(bool object) {
        if (depth_ >= kMaxDepth) {
            error_ = too_deep(source_, *consumed_);
            return false;
        }
        if (depth_ == 0) root_is_object_ = object;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 1 && begin_ && !found_) finish(*consumed_);
        return true;
    }
    void finish(std::size_t end) {
        end_ = end;
        found_ = true;
    }

    std::string_view source_;
    const std::size_t* consumed_;
    std::string_view key_;
    std::size_t depth_ = 0;
    bool root_is_object_ = false;
    std::optional<std::size_t> begin_;
    std::size_t end_ = 0;
    bool found_ = false;
    std::string error_;
};

// Runs the parser over the whole of `text` into `handler`; the error of a text it refuses.
template <class Handler>
std::expected<void, std::string> run_parser(std::string_view text, std::size_t& consumed,
                                            Handler& handler) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected("expected value" + position_suffix(text, 1));
    }
    const TrackingIterator first(text.data(), text.data(), &consumed);
    const TrackingIterator last(text.data() + text.size(), text.data(), nullptr);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) {
        if (handler.error().empty()) return std::unexpected(std::string("invalid JSON"));
        return std::unexpected(handler.error());
    }
    // The lexer takes a NUL byte for the end of the input, so text after one went unread.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return std::unexpected("trailing characters" + position_suffix(text, nul + 1));
    }
    return {};
}

void write_value(Writer& w, const Value& v) {
    switch (v.type) {
        case Type::Null:
            w.null();
            break;
        case Type::Boolean:
            w.boolean(v.boolean);
            break;
        case Type::Integer:
            if (v.negative) {
                w.integer(v.signed_value);
            } else {
                w.unsigned_integer(v.unsigned_value);
            }
            break;
        case Type::Number:
            w.raw(v.text);
            break;
        case Type::String:
            w.string(v.text);
            break;
        case Type::Array:
            w.begin_array();
            for (const Value& item : v.items)
                write_value(w, item);
            w.end_array();
            break;
        case Type::Object:
            w.begin_object();
            for (const ObjectMember& m : v.members) {
                w.key(m.key);
                write_value(w, m.value);
            }
            w.end_object();
            break;
    }
}

}  // namespace

const Value* Value::find(std::string_view key) const {
    for (const ObjectMember& m : members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::string position_suffix(std::string_view source, std::size_t offset) {
    if (source.empty()) return {};
    offset = std::min(offset, source.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (source[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

std::expected<Value, std::string> parse(std::string_view text, RepeatedKeys repeated,
                                        std::size_t max_values) {
    std::size_t consumed = 0;
    TreeBuilder builder(text, &consumed, repeated, max_values);
    if (auto ran = run_parser(text, consumed, builder); !ran) return std::unexpected(ran.error());
    return builder.take_root();
}

std::expected<std::optional<std::string_view>, std::string> member_text(std::string_view text,
                                                                        std::string_view key) {
    std::size_t consumed = 0;
    MemberFinder finder(text, &consumed, key);
    if (auto ran = run_parser(text, consumed, finder); !ran) return std::unexpected(ran.error());
    return finder.found();
}

std::string to_json(const Value& value) {
    Writer w;
    write_value(w, value);
    return std::move(w).take();
}

}  // namespace vorn::json
