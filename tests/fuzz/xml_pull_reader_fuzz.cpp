// Any bytes through the XML pull reader, and through the meta.xml reading that trusts it.
// Beyond the sanitizers' own findings, the reader must keep its word: every event points into
// the input, end tags close what start tags opened, the input ends with nothing open, an error
// stays an error, and each event moves on, so that a document ends in as many events as bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_require.hpp"
#include "platform/utf8.hpp"
#include "saves/cemu_scanner.hpp"
#include "xml/xml_pull_reader.hpp"

namespace {

using vorn::fuzz::require;

bool points_into(std::string_view part, std::string_view whole) {
    if (part.empty()) return true;
    const auto* begin = whole.data();
    return part.data() >= begin && part.data() + part.size() <= begin + whole.size();
}

void check_references(std::string_view raw) {
    const auto resolved = vorn::xml::resolve_references(raw);
    if (raw.find('&') == std::string_view::npos) {
        require(resolved && *resolved == raw, "text without references resolves to itself");
    } else if (resolved) {
        require(resolved->size() <= raw.size(), "every reference is longer than its character");
    }
}

void read_events(std::string_view input) {
    using vorn::xml::EventKind;
    vorn::xml::PullReader reader(input);
    std::vector<std::string_view> open;
    for (std::size_t events = 0;; ++events) {
        require(events <= input.size(), "every event but the last consumes input");
        const vorn::xml::Event event = reader.next();
        require(points_into(event.data, input), "event data points into the input");
        switch (event.kind) {
            case EventKind::start:
                require(!event.data.empty(), "an element has a name");
                open.push_back(event.data);
                break;
            case EventKind::empty:
                require(!event.data.empty(), "an element has a name");
                break;
            case EventKind::end:
                require(!open.empty() && open.back() == event.data, "an end tag closes its start");
                open.pop_back();
                break;
            case EventKind::text:
                require(!event.data.empty(), "a text event holds text");
                check_references(event.data);
                break;
            case EventKind::cdata:
            case EventKind::other:
                break;
            case EventKind::end_of_input:
                require(open.empty(), "the input ends with every element closed");
                require(reader.next().kind == EventKind::end_of_input, "the end stays the end");
                return;
            case EventKind::error:
                require(reader.next().kind == EventKind::error, "an error stays an error");
                return;
        }
    }
}

void read_meta(std::string_view input) {
    const auto meta = vorn::parse_cemu_meta_xml(input);
    if (!meta) return;
    require(!meta->name.empty(), "a title read from meta.xml has a name");
    require(vorn::utf8::is_valid(meta->name) && vorn::utf8::is_valid(meta->title_id),
            "what meta.xml gives is UTF-8");
    require(std::ranges::none_of(meta->title_id, [](char c) { return c >= 'A' && c <= 'Z'; }),
            "the title id is lower-cased");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    read_events(input);
    read_meta(input);
    return 0;
}
