// Any bytes through the strict JSON reader as the server's answers and the page's messages meet
// it: parsed, then read as the records of a game's slots and of a commit, and as a record that
// holds the field kinds those lack, and one member looked up without parsing the rest. Beyond
// the sanitizers' own findings: every position lies within the text, a parsed value written
// out parses again to the same text, a member's text is what parsing the whole gives for it,
// and a refusal says what it refused.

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

// The member "a" as looked up alone and as parsing the whole text finds it.
void check_member(std::string_view text) {
    const auto whole = vorn::json::parse(text);
    const auto found = vorn::json::member_text(text, "a");
    require(whole.has_value() == found.has_value(), "a member is found where the text parses");
    if (!whole) {
        require(found.error() == whole.error(), "both refuse in the same words");
        return;
    }
    const vorn::json::Value* member = whole->is_object() ? whole->find("a") : nullptr;
    require((member != nullptr) == found->has_value(), "the member is found where it is");
    if (member == nullptr) return;
    const auto alone = vorn::json::parse(**found);
    require(alone.has_value(), "a member's text parses alone");
    require(vorn::json::to_json(*alone) == vorn::json::to_json(*member),
            "a member's text holds the member's value");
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
    check_member(text);
    read_as<vorn::SlotsForGameResponse>(text);
    read_as<vorn::CommitResponse>(text);
    read_as<Widths>(text);
    return 0;
}
