// Any bytes through the strict JSON reader as the server's answers meet it: parsed, then read
// as the records of a game's slots and of a commit, and as a record that holds the field kinds
// those lack. Beyond the sanitizers' own findings: every position lies within the text, a
// parsed value written out parses again to the same text, and a refusal says what it refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/game_messages.hpp"
#include "api/version_messages.hpp"
#include "fuzz/fuzz_require.hpp"
#include "json/json_record.hpp"
#include "json/json_value.hpp"

namespace {

struct Widths {
    std::int32_t narrow = 0;
    std::uint64_t unsigned_wide = 0;
    bool flag = false;
    std::vector<std::string> names;
    std::optional<std::vector<std::int64_t>> numbers;
};

}  // namespace

template <>
struct vorn::json::RecordSchema<Widths> {
    static constexpr std::string_view name = "struct Widths";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    static constexpr auto fields = std::make_tuple(
        field("narrow", &Widths::narrow), field("unsigned_wide", &Widths::unsigned_wide),
        defaulted("flag", &Widths::flag), defaulted("names", &Widths::names),
        field("numbers", &Widths::numbers));
};

namespace {

using vorn::fuzz::require;

void check_positions(const vorn::json::Value& value, std::size_t text_size) {
    require(value.end <= text_size, "a value ends within the text");
    for (const vorn::json::Value& item : value.items)
        check_positions(item, text_size);
    for (const vorn::json::ObjectMember& member : value.members) {
        check_positions(member.value, text_size);
    }
}

void check_round_trip(const vorn::json::Value& value) {
    const std::string written = vorn::json::to_json(value);
    const auto again = vorn::json::parse(written);
    require(again.has_value(), "a written value parses");
    require(vorn::json::to_json(*again) == written, "a written value reads back the same");
}

template <class Record>
void read_as(std::string_view text) {
    const auto record = vorn::json::read_text<Record>(text);
    if (!record) require(!record.error().empty(), "a refusal says what it refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto repeated :
         {vorn::json::RepeatedKeys::Keep, vorn::json::RepeatedKeys::KeepLast}) {
        const auto value = vorn::json::parse(text, repeated);
        if (!value) {
            require(!value.error().empty(), "a refusal says what it refused");
            continue;
        }
        check_positions(*value, text.size());
        check_round_trip(*value);
    }
    read_as<vorn::SlotsForGameResponse>(text);
    read_as<vorn::CommitResponse>(text);
    read_as<Widths>(text);
    return 0;
}
