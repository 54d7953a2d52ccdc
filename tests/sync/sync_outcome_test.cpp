/*
 * Pins the exact JSON that SyncOutcome::to_json() writes, by comparing whole strings from a table,
 * so key order and spacing count as much as the values.
 */
#include "sync/sync_outcome.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(SyncOutcome, EveryVariantWritesItsKindThenItsFieldsWithEveryKey) {
    // `bare` leaves its three optional fields empty, which must be written as null rather than
    // left out; `full` sets them, and the quote in its name must come out escaped.
    const SlotRef bare{7, "Main", std::nullopt, std::nullopt, std::nullopt};
    const SlotRef full{8, "B\"2", 9, "ab", "f.wiiu"};
    struct Case {
        SyncOutcome outcome;
        const char* json;
    };
    // The Failed message holds a real newline, while its raw literal expects a backslash and an n.
    // The slots are given as 8 then 7 and expected so, which shows that the list is not sorted by
    // id.
    const Case cases[] = {
        {{SyncOutcome::UpToDate{""}}, R"({"kind":"up_to_date","display_name":""})"},
        {{SyncOutcome::Pulled{"G", "Main", 5}},
         R"({"kind":"pulled","display_name":"G","slot_name":"Main","version_id":5})"},
        {{SyncOutcome::Committed{"G", "Main", -1}},
         R"({"kind":"committed","display_name":"G","slot_name":"Main","version_id":-1})"},
        {{SyncOutcome::Conflict{"G", "Main", std::nullopt}},
         R"({"kind":"conflict","display_name":"G","slot_name":"Main","branch_name":null})"},
        {{SyncOutcome::Conflict{"G", "Main", "b-1"}},
         R"({"kind":"conflict","display_name":"G","slot_name":"Main","branch_name":"b-1"})"},
        {{SyncOutcome::Unmatched{"0100"}}, R"({"kind":"unmatched","display_name":"0100"})"},
        {{SyncOutcome::NeedSlotChoice{"G", 3, "", {}}},
         R"({"kind":"need_slot_choice","display_name":"G","game_id":3,"game_title":"",)"
         R"("slots":[]})"},
        {{SyncOutcome::NeedSlotChoice{"G", 3, "G", {full, bare}}},
         R"({"kind":"need_slot_choice","display_name":"G","game_id":3,"game_title":"G",)"
         R"("slots":[{"id":8,"name":"B\"2","head_version_id":9,"head_content_sha256":"ab",)"
         R"("head_source_filename":"f.wiiu"},{"id":7,"name":"Main","head_version_id":null,)"
         R"("head_content_sha256":null,"head_source_filename":null}]})"},
        {{SyncOutcome::Failed{"", "API error (500): x\ny"}},
         R"({"kind":"failed","display_name":"","message":"API error (500): x\ny"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.outcome.to_json(), c.json);
}

}  // namespace
}  // namespace vorn
