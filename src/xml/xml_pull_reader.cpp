/*
 * Reads XML as a series of events, one for each call of next(). Anything but '<' at the current
 * position starts a text event; markup goes to a reader chosen by its opening characters, which
 * moves the position past what it took. A stack of open element names makes end tags match their
 * start tags, and a failure is remembered for good. Text and CDATA come out raw, and
 * resolve_references is a separate step that turns references into characters.
 */
#include "xml/xml_pull_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

namespace vorn::xml {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// A name runs up to white space, '/' or '>'.
std::size_t name_length(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && !is_space(s[n]) && s[n] != '/' && s[n] != '>')
        ++n;
    return n;
}

// The characters XML 1.0 allows, which leaves out NUL, most control characters, the surrogates and
// U+FFFE and U+FFFF.
bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Expects a code point that passed is_xml_char, as nothing is checked here. The lead byte tells
// the length and each further byte carries six bits: 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t c) {
    auto byte = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6));
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18));
        byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
}

// `digits` is what follows "&#": decimal, or hexadecimal after a lower-case 'x'.
std::optional<std::uint32_t> code_point(std::string_view digits) {
    int base = 10;
    if (digits.starts_with('x')) {
        base = 16;
        digits.remove_prefix(1);
    }
    const char* last = digits.data() + digits.size();
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), last, value, base);
    // The number must use up all the digits, so "65" and "x41" both give 'A', while an empty
    // string, trailing characters or a value too large for 32 bits give nothing.
    if (ec != std::errc() || end != last || !is_xml_char(value)) return std::nullopt;
    return value;
}

std::optional<char> predefined_entity(std::string_view name) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& [entity, c] : kEntities) {
        if (name == entity) return c;
    }
    return std::nullopt;
}

}  // namespace

Event PullReader::next() {
    if (failed_) return fail();
    if (pos_ == input_.size()) {
        // Input that ends with elements still open is an error, not a normal end.
        if (!open_.empty()) return fail();
        return {EventKind::end_of_input, {}};
    }
    if (input_[pos_] == '<') return read_markup();
    const std::size_t start = pos_;
    // Without a further '<', find gives npos and the minimum makes the text run to the end of the
    // input.
    pos_ = std::min(input_.find('<', pos_), input_.size());
    return {EventKind::text, input_.substr(start, pos_ - start)};
}

Event PullReader::fail() {
    failed_ = true;
    return {EventKind::error, {}};
}

Event PullReader::read_markup() {
    const std::string_view rest = input_.substr(pos_);
    if (rest.starts_with("<!--")) return skip_past("-->", EventKind::other, pos_ + 4);
    if (rest.starts_with("<![CDATA[")) return skip_past("]]>", EventKind::cdata, pos_ + 9);
    if (rest.starts_with("<!DOCTYPE")) return skip_doctype();
    // Has to come after the three forms above, which begin with the same two characters. Any other
    // declaration outside a DOCTYPE is an error.
    if (rest.starts_with("<!")) return fail();
    if (rest.starts_with("<?")) return skip_past("?>", EventKind::other, pos_ + 2);
    if (rest.starts_with("</")) return read_end_tag();
    return read_tag();
}

Event PullReader::read_tag() {
    const std::size_t name_start = pos_ + 1;
    const std::size_t name_end = name_start + name_length(input_.substr(name_start));
    if (name_end == name_start) return fail();
    // An attribute value may hold '>'.
    char quote = 0;
    // Only the bounds of the tag are sought here; attributes are not parsed. Within quotes,
    // everything up to the same quote character is skipped, so in a="x>y" the '>' does not end the
    // tag.
    for (std::size_t i = name_end; i < input_.size(); ++i) {
        const char c = input_[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (is_quote(c)) {
            quote = c;
        } else if (c == '<' || (c == '/' && !input_.substr(i + 1).starts_with('>'))) {
            return fail();
        } else if (c == '>') {
            const std::string_view name = input_.substr(name_start, name_end - name_start);
            pos_ = i + 1;
            // This '>' is outside quotes, so a '/' right before it cannot belong to a quoted
            // value. "<a/>" gives an empty event and is not put on the stack, since no end tag
            // will follow.
            if (input_[i - 1] == '/') return {EventKind::empty, name};
            open_.push_back(name);
            return {EventKind::start, name};
        }
    }
    return fail();
}

Event PullReader::read_end_tag() {
    const std::size_t name_start = pos_ + 2;
    const std::size_t close = input_.find('>', name_start);
    if (close == kNone) return fail();
    const std::string_view inside = input_.substr(name_start, close - name_start);
    const std::string_view name = inside.substr(0, name_length(inside));
    // White space may follow the name but not precede it: "</a >" is accepted and "</ a>" has an
    // empty name. The name must also be that of the innermost open element.
    if (name.empty() || !std::ranges::all_of(inside.substr(name.size()), is_space) ||
        open_.empty() || open_.back() != name) {
        return fail();
    }
    open_.pop_back();
    pos_ = close + 1;
    return {EventKind::end, name};
}

// The search starts after the opening characters, so the dashes of "<!-->" are not taken for the
// end of the comment as well. The event's content excludes both delimiters.
Event PullReader::skip_past(std::string_view terminator, EventKind kind,
                            std::size_t content_start) {
    const std::size_t at = input_.find(terminator, content_start);
    if (at == kNone) return fail();
    pos_ = at + terminator.size();
    return {kind, input_.substr(content_start, at - content_start)};
}

// The internal subset's literals, comments and processing instructions may hold '>' or ']'.
Event PullReader::skip_doctype() {
    // Inside the brackets a '>' only closes a declaration; the DOCTYPE ends at the first '>'
    // outside them. In <!DOCTYPE a [<!ENTITY b "]>">]> the quoted "]>" is jumped over, the next
    // '>' is ignored, and the last one ends it.
    bool in_subset = false;
    std::size_t i = pos_ + 9;
    while (i < input_.size()) {
        const char c = input_[i];
        const std::string_view rest = input_.substr(i);
        // One character on by default; the branches for literals, comments and instructions jump
        // past their end instead, or leave kNone when it is not found, which fails below.
        std::size_t skip_to = i + 1;
        if (is_quote(c)) {
            skip_to = input_.find(c, i + 1);
            if (skip_to != kNone) ++skip_to;
        } else if (in_subset && rest.starts_with("<!--")) {
            skip_to = input_.find("-->", i + 4);
            if (skip_to != kNone) skip_to += 3;
        } else if (in_subset && rest.starts_with("<?")) {
            skip_to = input_.find("?>", i + 2);
            if (skip_to != kNone) skip_to += 2;
        } else if (c == '[') {
            in_subset = true;
        } else if (c == ']') {
            in_subset = false;
        } else if (c == '>' && !in_subset) {
            pos_ = i + 1;
            return {EventKind::other, {}};
        }
        if (skip_to == kNone) return fail();
        i = skip_to;
    }
    return fail();
}

// Copies the text between references and replaces each reference, in a single pass. What a
// reference yields is not looked at again, so "&amp;lt;" becomes "&lt;" and not "<". An unknown
// name, a bad number or a missing ';' gives nullopt for the whole text.
std::optional<std::string> resolve_references(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t amp = raw.find('&', i);
        // With no '&' left, the count is npos and the rest of the text is appended before the loop
        // ends.
        out.append(raw.substr(i, amp == kNone ? kNone : amp - i));
        if (amp == kNone) break;
        const std::size_t semicolon = raw.find(';', amp + 1);
        if (semicolon == kNone) return std::nullopt;
        const std::string_view reference = raw.substr(amp + 1, semicolon - amp - 1);
        if (reference.starts_with('#')) {
            const std::optional<std::uint32_t> c = code_point(reference.substr(1));
            if (!c) return std::nullopt;
            append_utf8(out, *c);
        } else {
            const std::optional<char> c = predefined_entity(reference);
            if (!c) return std::nullopt;
            out.push_back(*c);
        }
        i = semicolon + 1;
    }
    return out;
}

}  // namespace vorn::xml
