#pragma once

// A small XML pull reader for documents read from untrusted disks. It checks only the
// structure: every construct is closed and every end tag repeats the name of the element it
// closes. It never expands a declared entity, never fetches anything and works in one pass
// without recursion.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::xml {

enum class EventKind {
    start,  // data: the element's name as written, a prefix included
    empty,  // a self-closing element; data: its name
    end,    // data: the element's name
    text,   // data: the raw character data, references not resolved
    cdata,  // data: the section's content
    other,  // a comment, processing instruction, XML or document type declaration
    end_of_input,
    error,  // ill-formed structure; every later event is an error too
};

struct Event {
    EventKind kind;
    std::string_view data;  // points into the reader's input
};

class PullReader {
public:
    explicit PullReader(std::string_view input) : input_(input) {}

    Event next();

private:
    Event fail();
    Event read_markup();
    Event read_tag();
    Event read_end_tag();
    Event skip_past(std::string_view terminator, EventKind kind, std::size_t content_start);
    Event skip_doctype();

    std::string_view input_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
    bool failed_ = false;
};

// The text with the predefined entities and character references resolved; none when any
// reference cannot be resolved (an undefined entity, a character XML does not allow, a
// missing ';').
std::optional<std::string> resolve_references(std::string_view raw);

}  // namespace vorn::xml
