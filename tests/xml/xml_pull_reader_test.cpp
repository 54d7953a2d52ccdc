/*
 * Checks the pull reader and resolve_references against tables of inputs and expected results.
 * trace runs a reader to its end or first error and folds the events into one string, so a case
 * also pins down what was reported before the error. The deep nesting test counts events instead
 * of tracing them.
 */
#include "xml/xml_pull_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vorn::xml {
namespace {

// The events of the whole input in a compact form; "!" marks the error that ends it.
std::string trace(std::string_view input) {
    PullReader reader(input);
    std::string out;
    for (;;) {
        const Event event = reader.next();
        const std::string data(event.data);
        switch (event.kind) {
            case EventKind::start:
                out += "<" + data + ">";
                break;
            case EventKind::empty:
                out += "<" + data + "/>";
                break;
            case EventKind::end:
                out += "</" + data + ">";
                break;
            case EventKind::text:
                out += "T(" + data + ")";
                break;
            case EventKind::cdata:
                out += "C(" + data + ")";
                break;
            case EventKind::other:
                out += "O";
                break;
            case EventKind::end_of_input:
                // A clean end adds no mark, which is how an accepted document differs from one
                // such as "<a>", whose trace is "<a>!".
                return out;
            case EventKind::error:
                return out + "!";
        }
    }
}

struct TraceCase {
    const char* input;
    const char* events;
};

TEST(XmlPullReader, ReportsTheEventsOfAWellFormedDocument) {
    // The expected strings show that a quoted > does not end a tag, that attributes are left out
    // of the event's data and that references stay unresolved, as in T(&e;). A whole DOCTYPE with
    // its internal subset counts as a single O.
    const TraceCase cases[] = {
        {"<?xml version=\"1.0\"?><!-- c > --><a x=\"1>2\" y='/'>t<b/>u<![CDATA[<c>]]></a>",
         "OO<a>T(t)<b/>T(u)C(<c>)</a>"},
        {"<!DOCTYPE a [<!ENTITY e \"]>\"><!-- ' ] > --><?pi > ?>]>\n<a>&e;</a >",
         "OT(\n)<a>T(&e;)</a>"},
        {"<!DOCTYPE a SYSTEM \"x>y\"><a />", "O<a/>"},
        {"<x:a xmlns:x=\"u\"><b></b></x:a>", "<x:a><b></b></x:a>"},
        {"", ""},
    };
    for (const TraceCase& c : cases)
        EXPECT_EQ(trace(c.input), c.events) << c.input;
}

TEST(XmlPullReader, StopsAtBrokenStructure) {
    // Events before the fault must still come out: "x < y" gives the text "x " first and fails
    // only at the bare <.
    const TraceCase cases[] = {
        {"<a></b>", "<a>!"},
        {"<a><b></a></b>", "<a><b>!"},
        {"<a></a x>", "<a>!"},
        {"<a>", "<a>!"},
        {"</a>", "!"},
        {"<a>x < y</a>", "<a>T(x )!"},
        {"<>", "!"},
        {"<a/b>", "!"},
        {"<a x=\"1></a>", "!"},
        {"<a><!-- x</a>", "<a>!"},
        {"<a><![CDATA[x</a>", "<a>!"},
        {"<a><?pi </a>", "<a>!"},
        {"<!DOCTYPE a [<!ENTITY e \"x\">", "!"},
        {"<!ELEMENT a ANY><a/>", "!"},
    };
    for (const TraceCase& c : cases)
        EXPECT_EQ(trace(c.input), c.events) << c.input;
}

TEST(XmlPullReader, ReadsDeepNestingWithoutRecursion) {
    constexpr int kDepth = 200000;
    std::string input;
    for (int i = 0; i < kDepth; ++i)
        input += "<a>";
    for (int i = 0; i < kDepth; ++i)
        input += "</a>";
    PullReader reader(input);
    int events = 0;
    EventKind kind{};
    // Stops on an error too, so a reader that fails ends the loop and the check on kind reports
    // it.
    while ((kind = reader.next().kind) != EventKind::end_of_input && kind != EventKind::error)
        ++events;
    EXPECT_EQ(kind, EventKind::end_of_input);
    // One start and one end for each element, 400000 in all; the end of input is not counted.
    EXPECT_EQ(events, 2 * kDepth);
}

TEST(XmlReferences, ResolvesOnlyWhatXmlDefines) {
    struct Case {
        const char* raw;
        std::optional<std::string> text;
    };
    // nullopt means the whole text is refused, unlike "", which resolves to an empty string.
    // Refused are names beyond XML's five predefined ones, numbers that are not XML characters (0,
    // the surrogate D800, FFFE, anything above 10FFFF), an upper-case X, missing digits and a bare
    // or unterminated &. Accepted numbers come out as UTF-8: &#xe9; becomes the two bytes C3 A9.
    const Case cases[] = {
        {"a &lt;&gt;&amp;&apos;&quot; b", "a <>&'\" b"},
        {"&#65;&#x42;&#xe9;&#x1F600;&#9;", "AB\xC3\xA9\xF0\x9F\x98\x80\t"},
        {"", ""},
        {"&foo;", std::nullopt},
        {"&nbsp;", std::nullopt},
        {"&#0;", std::nullopt},
        {"&#xD800;", std::nullopt},
        {"&#xFFFE;", std::nullopt},
        {"&#x110000;", std::nullopt},
        {"&#99999999999;", std::nullopt},
        {"&#X41;", std::nullopt},
        {"&#;", std::nullopt},
        {"&#x;", std::nullopt},
        {"&#-1;", std::nullopt},
        {"&amp", std::nullopt},
        {"a & b", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_references(c.raw), c.text) << c.raw;
}

}  // namespace
}  // namespace vorn::xml
