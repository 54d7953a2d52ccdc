/*
 * Checks that a C++ struct can be read from JSON and written back from a single list of its
 * fields. The two structs below get a RecordSchema, which gives the name used in errors, says
 * whether an array may stand for the object, and lists the fields. read_text() takes JSON text and
 * adds a position to its errors; read_value() takes a tree already parsed and cannot. The refusals
 * are gathered in a parameterized table that compares only the start of each error.
 */
#include <gtest/gtest.h>

#include "json/json_record.hpp"
#include "json/record_writer.hpp"

namespace vorn::json {
namespace {

struct Inner {
    std::string label;
    std::optional<std::string> platform;
};

struct Outer {
    std::int64_t id = 0;
    std::int32_t count = 0;
    std::uint64_t size = 0;
    std::string name;
    bool flag = false;
    std::vector<Inner> inners;
    std::optional<Inner> extra;
};

}  // namespace

// The unnamed namespace is closed above and reopened below because a template may only be
// specialized in a namespace that encloses it.
template <>
struct RecordSchema<Inner> {
    static constexpr std::string_view name = "struct Inner";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    // The order matters: it is the order of output and the order in which an array is matched, so
    // ["b","p"] gives label "b" and platform "p".
    static constexpr auto fields =
        std::make_tuple(field("label", &Inner::label), field("platform", &Inner::platform));
};

template <>
struct RecordSchema<Outer> {
    static constexpr std::string_view name = "struct Outer";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    // A defaulted field may be left out and then keeps its initial value, and an empty optional
    // may be left out too. The other fields are required.
    static constexpr auto fields = std::make_tuple(
        field("id", &Outer::id), field("count", &Outer::count), field("size", &Outer::size),
        field("name", &Outer::name), defaulted("flag", &Outer::flag),
        field("inners", &Outer::inners), field("extra", &Outer::extra));
};

namespace {

// Leaves out "flag" and "extra", mixes the object and array forms of Inner, and carries an unknown
// key with nested content that has to be skipped whole.
constexpr std::string_view kValid =
    R"({"name":"n","id":-5,"count":7,"size":18446744073709551615,"inners":[{"label":"a"},["b","p"]],"unknown":{"deep":[1,2]}})";

TEST(JsonRecord, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
    auto outer = read_text<Outer>(kValid);
    ASSERT_TRUE(outer) << outer.error();
    EXPECT_EQ(outer->id, -5);
    EXPECT_EQ(outer->count, 7);
    EXPECT_EQ(outer->size, UINT64_MAX);
    EXPECT_EQ(outer->name, "n");
    EXPECT_FALSE(outer->flag);
    ASSERT_EQ(outer->inners.size(), 2u);
    EXPECT_EQ(outer->inners[0].label, "a");
    EXPECT_FALSE(outer->inners[0].platform);
    EXPECT_EQ(outer->inners[1].platform, "p");
    EXPECT_FALSE(outer->extra);
}

TEST(JsonRecord, NamesTheMissingKeyWithThePositionWhereReadingStopped) {
    auto outer = read_text<Outer>("{\"id\":1,\n\"count\":2}");
    ASSERT_FALSE(outer);
    // Size, name and inners are all missing; the first in field order is named. The position is
    // that of the closing brace, the tenth character of the second line, where the absence becomes
    // certain.
    EXPECT_EQ(outer.error(), "missing field `size` at line 2 column 10");
}

struct FaultCase {
    std::string text;
    std::string starts_with;
};

// Found by gtest through argument-dependent lookup, so a failing case is shown as its JSON text
// and not as a dump of the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.text;
}

class JsonRecordFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(JsonRecordFaults, Refuses) {
    auto outer = read_text<Outer>(GetParam().text);
    ASSERT_FALSE(outer) << GetParam().text;
    EXPECT_TRUE(outer.error().starts_with(GetParam().starts_with)) << outer.error();
}

// The number cases sit one step outside a type's range: 9223372036854775808 for int64, 2147483648
// for int32 and -1 for uint64. A null "flag" is refused because the default covers an absent key,
// not a null one. Inner's array form takes neither three items nor none, and Outer refuses an
// array whatever it holds.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonRecordFaults,
    ::testing::Values(
        FaultCase{R"({"id":1,"id":1,"count":1,"size":1,"name":"","inners":[]})",
                  "duplicate field `id`"},
        FaultCase{R"({"id":1.0,"count":1,"size":1,"name":"","inners":[]})",
                  "invalid type: floating point `1.0`"},
        FaultCase{R"({"id":1e0,"count":1,"size":1,"name":"","inners":[]})",
                  "invalid type: floating point"},
        FaultCase{R"({"id":9223372036854775808,"count":1,"size":1,"name":"","inners":[]})",
                  "invalid value: integer"},
        FaultCase{R"({"id":"1","count":1,"size":1,"name":"","inners":[]})",
                  "invalid type: string \"1\""},
        FaultCase{R"({"id":1,"count":2147483648,"size":1,"name":"","inners":[]})",
                  "invalid value: integer `2147483648`, expected i32"},
        FaultCase{R"({"id":1,"count":1,"size":-1,"name":"","inners":[]})",
                  "invalid value: integer `-1`, expected u64"},
        FaultCase{R"({"id":1,"count":1,"size":1,"name":null,"inners":[]})", "invalid type: null"},
        FaultCase{R"({"id":1,"count":1,"size":1,"name":"","inners":[],"flag":null})",
                  "invalid type: null"},
        FaultCase{R"({"id":1,"count":1,"size":1,"name":"","inners":[["a","b","c"]]})",
                  "invalid length 3"},
        FaultCase{R"({"id":1,"count":1,"size":1,"name":"","inners":[[]]})", "invalid length 0"},
        FaultCase{R"([1,1,1,"",false,[]])", "invalid type: sequence, expected struct Outer"},
        FaultCase{R"({"id":1,"count":1,"size":1,"name":"","inners":[]} x)", "syntax error"},
        FaultCase{"\xEF\xBB\xBF{}", "expected value"}, FaultCase{"", "EOF while parsing"}));

TEST(JsonRecord, AcceptsWhiteSpaceAroundTheValue) {
    auto outer = read_text<Outer>(
        " \t\r\n{\"id\":1,\"count\":1,\"size\":1,\"name\":\"\",\"inners\":[],\"flag\":true}\n ");
    ASSERT_TRUE(outer) << outer.error();
    EXPECT_TRUE(outer->flag);
}

// Repetition is a fault for a known key, as the table shows for "id", but not for a key that is
// skipped.
TEST(JsonRecord, UnknownKeysMayRepeat) {
    auto inner = read_text<Inner>(R"({"x":1,"x":2,"label":"l"})");
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_EQ(inner->label, "l");
}

TEST(JsonRecord, ParsedValuesCanCollapseRepeatedKeys) {
    // The repeats are collapsed while parsing, so the record reader sees "label" once and does not
    // report a duplicate.
    auto value = parse(R"({"label":"a","label":"b"})", RepeatedKeys::KeepLast);
    ASSERT_TRUE(value);
    auto inner = read_value<Inner>(*value);
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_EQ(inner->label, "b");
}

TEST(JsonRecord, ValuesBuiltInMemoryCarryNoPosition) {
    // The null platform is accepted as an empty optional, which leaves the missing label as the
    // sole fault.
    auto value = parse(R"({"platform":null})");
    ASSERT_TRUE(value);
    auto inner = read_value<Inner>(*value);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error(), "missing field `label`");
}

// The field list that reads a record also writes it: in its order, an empty optional as null,
// and what is written reads back to the same record.
TEST(JsonRecord, ARecordIsWrittenFromItsFieldListAndReadsBackTheSame) {
    Outer outer;
    outer.id = -5;
    outer.count = 7;
    outer.size = UINT64_MAX;
    outer.name = "n \"quoted\"";
    outer.flag = true;
    outer.inners = {{"a", std::nullopt}, {"b", "p"}};
    const std::string written = write_record(outer);
    EXPECT_EQ(
        written,
        R"({"id":-5,"count":7,"size":18446744073709551615,"name":"n \"quoted\"","flag":true,)"
        R"("inners":[{"label":"a","platform":null},{"label":"b","platform":"p"}],"extra":null})");
    auto read = read_text<Outer>(written);
    ASSERT_TRUE(read) << read.error();
    // Outer has no equality operator, so the two records are compared by writing the second one
    // out again.
    EXPECT_EQ(write_record(*read), written);
}

}  // namespace
}  // namespace vorn::json
