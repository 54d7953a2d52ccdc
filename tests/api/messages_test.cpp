/*
 * Pins how the API's messages are decoded and written, by comparing exact text. A DecodeCase
 * carries a JSON input, a function that decodes it, and the text that must come out, or nothing
 * when the input must be refused. One parameterised test runs the cases of four instantiations,
 * grouped by kind of message. The tests after them cover requests written for the server and two
 * conversions the table does not reach: a pairing claim turned into a session, and a slot read
 * from an already parsed page argument.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/conflict_messages.hpp"
#include "api/game_messages.hpp"
#include "api/pairing_messages.hpp"
#include "api/version_messages.hpp"

namespace vorn {
namespace {

// What a decoded record becomes again: its writer's text for records that go to the page,
// "ok" for the read-only ones; none when the decode fails.
using Decode = std::optional<std::string> (*)(std::string_view);

// Goes from text to record to text, so one comparison covers both reading and writing, including
// key order and which absent fields are written as null. The error text of a failed decode is
// dropped; a case can say that an input is refused but not why.
template <class T>
std::optional<std::string> to_page(std::string_view text) {
    auto record = T::from_json(text);
    if (!record) return std::nullopt;
    return record->to_ipc_json();
}

// For records that are not written again. It proves that the input is accepted, not that the
// values landed in the right fields, so a swapped pair of fields would pass here.
template <class T>
std::optional<std::string> decodes(std::string_view text) {
    if (!T::from_json(text)) return std::nullopt;
    return "ok";
}

std::optional<std::string> slot_written(std::string_view text) {
    auto slot = SlotRef::from_json(text);
    if (!slot) return std::nullopt;
    return slot->to_json();
}

// Folds two fields into one string, so that a case can name both. A missing or null branch shows
// as "-": conflict true with branch "b" gives "conflict b", and an answer with neither key gives
// "no conflict -".
std::optional<std::string> commit_conflict(std::string_view text) {
    auto commit = CommitResponse::from_json(text);
    if (!commit) return std::nullopt;
    return std::string(commit->conflict ? "conflict" : "no conflict") + " " +
           commit->branch_name.value_or("-");
}

struct DecodeCase {
    // Becomes part of the test's name through the lambda at the end of each instantiation. It must
    // be unique within its instantiation and made of letters, digits and underscores, or
    // googletest rejects it when the tests are registered.
    std::string name;
    Decode decode;
    std::string input;
    // Compared character by character, so spacing and key order count. No value means that the
    // decode must fail.
    std::optional<std::string> expected;
};

// Found by googletest through the argument's namespace, so it has to stay in the same one as
// DecodeCase. Without it a parameter would be printed as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerAnswers : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ServerAnswers, DecodeAndWriteAgain) {
    EXPECT_EQ(GetParam().decode(GetParam().input), GetParam().expected) << GetParam().input;
}

constexpr auto kMatch = &to_page<MatchGameResponse>;
constexpr auto kSlots = &decodes<SlotsForGameResponse>;
constexpr auto kPending = &to_page<PendingConflictsResponse>;
constexpr auto kPrepare = &decodes<PrepareCommitResponse>;
constexpr auto kBlob = &decodes<VersionBlobResponse>;
constexpr auto kClaim = &decodes<PairClaimResponse>;
const std::nullopt_t kFails = std::nullopt;

// Has no device, and the case for a missing device relies on that: its expected text has
// "device":null. A device added here would break that case.
const std::string kSnapshot =
    R"({"id":5,"created_at":"t","size_bytes":10,"content_sha256_prefix":"ab"})";
// Has no cover_url, which the expected text turns into null. Two refused cases also build on it;
// it must stay valid, or they would be refused for the wrong reason and still pass.
const std::string kSlot = R"({"id":3,"name":"Main","game_title":"G","game_platform":"cemu"})";

// Wraps one conflict, given as a complete JSON object, into an answer with total 1. The text is
// joined as it stands, without escaping or checking.
std::string pending_with(const std::string& conflict) {
    return R"({"total":1,"conflicts":[)" + conflict + "]}";
}

// Unknown keys are skipped and order is free, but a repeated key is a fault even with equal
// values. A match may also come as an array in field order: ["fuzzy",[9,"s","T","P"]] yields id 9
// and, with the cover left off the end, cover_url null. Ids are signed 64-bit: 9223372036854775807
// passes, one more fails. A head version of 7.0 or "7" fails while null is accepted. A slot array
// may stop after id and name, yet six values exceed the record's five fields. The slots list may
// be empty but neither missing nor null.
INSTANTIATE_TEST_SUITE_P(
    GameAndSlot, ServerAnswers,
    ::testing::Values(
        DecodeCase{
            "match_reordered_with_extra_keys", kMatch,
            R"({"x":{"y":[1,{}]},"game":{"cover_url":"c","platform_label":"P","z":null,"title":"T","slug":"s","id":7},"source":"exact"})",
            R"({"source":"exact","game":{"id":7,"slug":"s","title":"T","platform_label":"P","cover_url":"c"}})"},
        DecodeCase{"match_without_game", kMatch, R"({"source":"none"})",
                   R"({"source":"none","game":null})"},
        DecodeCase{"match_with_null_game", kMatch, R"({"source":"none","game":null})",
                   R"({"source":"none","game":null})"},
        DecodeCase{
            "match_hit_without_cover_next_to_none", kMatch,
            R"({"source":"none","game":{"id":-1,"slug":"","title":"T","platform_label":"P"}})",
            R"({"source":"none","game":{"id":-1,"slug":"","title":"T","platform_label":"P","cover_url":null}})"},
        DecodeCase{
            "match_as_arrays", kMatch, R"(["fuzzy",[9,"s","T","P"]])",
            R"({"source":"fuzzy","game":{"id":9,"slug":"s","title":"T","platform_label":"P","cover_url":null}})"},
        DecodeCase{"match_without_source", kMatch,
                   R"({"game":{"id":1,"slug":"s","title":"T","platform_label":"P"}})", kFails},
        DecodeCase{
            "match_largest_id", kMatch,
            R"({"source":"s","game":{"id":9223372036854775807,"slug":"s","title":"T","platform_label":"P"}})",
            R"({"source":"s","game":{"id":9223372036854775807,"slug":"s","title":"T","platform_label":"P","cover_url":null}})"},
        DecodeCase{
            "match_id_beyond_i64", kMatch,
            R"({"source":"s","game":{"id":9223372036854775808,"slug":"s","title":"T","platform_label":"P"}})",
            kFails},
        DecodeCase{"match_repeated_key", kMatch, R"({"source":"a","source":"a"})", kFails},
        DecodeCase{
            "slots_empty", kSlots,
            R"({"game":{"id":1,"title":"T","platform_label":"P","slug":"s","cover_url":"c"},"slots":[]})",
            "ok"},
        DecodeCase{"slots_missing", kSlots, R"({"game":[1,"T","P"]})", kFails},
        DecodeCase{"slots_null", kSlots, R"({"game":[1,"T","P"],"slots":null})", kFails},
        DecodeCase{"slot_head_as_float", kSlots,
                   R"({"game":[1,"T","P"],"slots":[{"id":1,"name":"n","head_version_id":7.0}]})",
                   kFails},
        DecodeCase{"slot_head_as_string", kSlots,
                   R"({"game":[1,"T","P"],"slots":[{"id":1,"name":"n","head_version_id":"7"}]})",
                   kFails},
        DecodeCase{"slot_head_null", kSlots,
                   R"({"game":[1,"T","P"],"slots":[{"id":1,"name":"n","head_version_id":null}]})",
                   "ok"},
        DecodeCase{"slot_of_six_values", kSlots,
                   R"({"game":[1,"T","P"],"slots":[[1,"n",2,"h","f","x"]]})", kFails},
        DecodeCase{"slot_id_beyond_i64", kSlots,
                   R"({"game":[1,"T","P"],"slots":[{"id":9223372036854775808,"name":"n"}]})",
                   kFails},
        DecodeCase{
            "slot_as_id_and_name", &slot_written, R"([4,"Main"])",
            R"({"id":4,"name":"Main","head_version_id":null,"head_content_sha256":null,"head_source_filename":null})"},
        DecodeCase{
            "slot_with_head", &slot_written,
            R"({"head_source_filename":"f.sav","name":"Main","head_version_id":9223372036854775807,"id":4,"head_content_sha256":"ab"})",
            R"({"id":4,"name":"Main","head_version_id":9223372036854775807,"head_content_sha256":"ab","head_source_filename":"f.sav"})"},
        DecodeCase{"created_game", &decodes<CreatedGame>,
                   R"({"id":1,"slug":"s","title":"T","platform_label":"P","cover_url":null})",
                   "ok"}),
    [](const auto& param_info) { return param_info.param.name; });

// Absent and null can differ here. A commit answer without the conflict key means no conflict, but
// an explicit null is refused, as are 0 and "true"; branch_name may be null even when conflict is
// true. For prepare the status is required and the upload URL is not, even with status "upload",
// so a decoded answer does not prove that there is a URL. Prepare also refuses an array, unlike
// the match and slot records above. The blob cases drop one of the five fields at a time, and each
// is required.
INSTANTIATE_TEST_SUITE_P(
    Version, ServerAnswers,
    ::testing::Values(
        DecodeCase{"prepare_upload_without_url", kPrepare, R"({"status":"upload"})", "ok"},
        DecodeCase{"prepare_without_status", kPrepare, R"({"upload_url":"u"})", kFails},
        DecodeCase{"prepare_null_status", kPrepare, R"({"status":null})", kFails},
        DecodeCase{"prepare_as_array", kPrepare, R"(["upload"])", kFails},
        DecodeCase{"commit_without_conflict", &commit_conflict,
                   R"({"id":1,"slot_id":2,"blob_id":3,"created_at":"t","future":1})",
                   "no conflict -"},
        DecodeCase{
            "commit_conflict_without_branch", &commit_conflict,
            R"({"id":1,"slot_id":2,"blob_id":3,"created_at":"t","conflict":true,"branch_name":null})",
            "conflict -"},
        DecodeCase{
            "commit_conflict_on_branch", &commit_conflict,
            R"({"id":1,"slot_id":2,"blob_id":3,"created_at":"t","conflict":true,"branch_name":"b"})",
            "conflict b"},
        DecodeCase{"commit_conflict_null", &commit_conflict,
                   R"({"id":1,"slot_id":2,"blob_id":3,"created_at":"t","conflict":null})", kFails},
        DecodeCase{"commit_conflict_zero", &commit_conflict,
                   R"({"id":1,"slot_id":2,"blob_id":3,"created_at":"t","conflict":0})", kFails},
        DecodeCase{"commit_conflict_string", &commit_conflict,
                   R"({"id":1,"slot_id":2,"blob_id":3,"created_at":"t","conflict":"true"})",
                   kFails},
        DecodeCase{"commit_id_as_float", &commit_conflict,
                   R"({"id":5.0,"slot_id":2,"blob_id":3,"created_at":"t"})", kFails},
        DecodeCase{
            "blob_complete", kBlob,
            R"({"version_id":1,"content_sha256":"h","size_bytes":2,"download_url":"u","expires_at":"e"})",
            "ok"},
        DecodeCase{"blob_without_version_id", kBlob,
                   R"({"content_sha256":"h","size_bytes":2,"download_url":"u","expires_at":"e"})",
                   kFails},
        DecodeCase{"blob_without_hash", kBlob,
                   R"({"version_id":1,"size_bytes":2,"download_url":"u","expires_at":"e"})",
                   kFails},
        DecodeCase{"blob_without_size", kBlob,
                   R"({"version_id":1,"content_sha256":"h","download_url":"u","expires_at":"e"})",
                   kFails},
        DecodeCase{"blob_without_url", kBlob,
                   R"({"version_id":1,"content_sha256":"h","size_bytes":2,"expires_at":"e"})",
                   kFails},
        DecodeCase{"blob_without_expiry", kBlob,
                   R"({"version_id":1,"content_sha256":"h","size_bytes":2,"download_url":"u"})",
                   kFails}),
    [](const auto& param_info) { return param_info.param.name; });

// Unknown keys are skipped at the top and inside user. The token and the user's email are
// required, and a device id written as "1" is not converted to a number. The array holds suitable
// values in the written order and is still refused, so this record has to come as an object.
INSTANTIATE_TEST_SUITE_P(
    Pairing, ServerAnswers,
    ::testing::Values(
        DecodeCase{
            "claim_with_extra_keys", kClaim,
            R"({"user":{"email":"e","x":1,"name":"n"},"token":"t","label":"l","device_id":1,"y":[]})",
            "ok"},
        DecodeCase{"claim_without_token", kClaim,
                   R"({"device_id":1,"label":"l","user":{"name":"n","email":"e"}})", kFails},
        DecodeCase{"claim_device_id_as_string", kClaim,
                   R"({"device_id":"1","label":"l","token":"t","user":{"name":"n","email":"e"}})",
                   kFails},
        DecodeCase{"claim_user_without_email", kClaim,
                   R"({"device_id":1,"label":"l","token":"t","user":{"name":"n"}})", kFails},
        DecodeCase{"claim_as_array", kClaim, R"([1,"l","t",{"name":"n","email":"e"}])", kFails}),
    [](const auto& param_info) { return param_info.param.name; });

// The expected text shows the fixed order of writing, whatever order came in, with absent
// optionals written as null. The total is a signed 32-bit number, so 2147483648, one past the
// largest, fails, while -1 passes. It is not compared with the list: total 4 with one conflict is
// accepted. In the array case [5,"t",10,"ab",["d"]] becomes the tip with device label "d" and
// platform null. White space around the document is allowed, other text after it is not. A
// repeated key deep inside refuses the whole answer.
INSTANTIATE_TEST_SUITE_P(Conflict, ServerAnswers,
                         ::
                             testing::
                                 Values(
                                     DecodeCase{
                                         "pending_reordered_with_extra_keys_at_every_depth",
                                         kPending,
                                         R"({"conflicts":[{"head":{"device":{"platform":"linux","label":"PC","q":1},"content_sha256_prefix":"cd","size_bytes":-2,"created_at":"h","id":6,"q":[]},"tip":{"id":5,"created_at":"t","size_bytes":10,"content_sha256_prefix":"ab","device":{"label":"Deck"}},"version_count":2,"branch_name":"b","slot":{"cover_url":"c","game_platform":"cemu","game_title":"G","name":"Main","id":3,"q":{}},"q":"x"}],"total":4,"q":true})",
                                         R"({"total":4,"conflicts":[{"slot":{"id":3,"name":"Main","game_title":"G","game_platform":"cemu","cover_url":"c"},"branch_name":"b","version_count":2,"tip":{"id":5,"created_at":"t","size_bytes":10,"content_sha256_prefix":"ab","device":{"label":"Deck","platform":null}},"head":{"id":6,"created_at":"h","size_bytes":-2,"content_sha256_prefix":"cd","device":{"label":"PC","platform":"linux"}}}]})"},
                                     DecodeCase{
                                         "pending_without_head_device_or_cover", kPending,
                                         pending_with(
                                             R"({"slot":)" + kSlot +
                                             R"(,"branch_name":"b","version_count":1,"tip":)" +
                                             kSnapshot + "}"),
                                         R"({"total":1,"conflicts":[{"slot":{"id":3,"name":"Main","game_title":"G","game_platform":"cemu","cover_url":null},"branch_name":"b","version_count":1,"tip":{"id":5,"created_at":"t","size_bytes":10,"content_sha256_prefix":"ab","device":null},"head":null}]})"},
                                     DecodeCase{
                                         "pending_with_nulls", kPending,
                                         pending_with(
                                             R"({"slot":{"id":3,"name":"Main","game_title":"G","game_platform":"cemu","cover_url":null},"branch_name":"b","version_count":1,"tip":{"id":5,"created_at":"t","size_bytes":10,"content_sha256_prefix":"ab","device":{"label":"d","platform":null}},"head":null})"),
                                         R"({"total":1,"conflicts":[{"slot":{"id":3,"name":"Main","game_title":"G","game_platform":"cemu","cover_url":null},"branch_name":"b","version_count":1,"tip":{"id":5,"created_at":"t","size_bytes":10,"content_sha256_prefix":"ab","device":{"label":"d","platform":null}},"head":null}]})"},
                                     DecodeCase{
                                         "pending_as_arrays", kPending, R"([2,[[[3,"Main","G","cemu"],"b",1,[5,"t",10,"ab",["d"]]]]])", R"({"total":2,"conflicts":[{"slot":{"id":3,"name":"Main","game_title":"G","game_platform":"cemu","cover_url":null},"branch_name":"b","version_count":1,"tip":{"id":5,"created_at":"t","size_bytes":10,"content_sha256_prefix":"ab","device":{"label":"d","platform":null}},"head":null}]})"},
                                     DecodeCase{"pending_empty", kPending,
                                                " {\"conflicts\":[],\"total\":0}\r\n\t ",
                                                R"({"total":0,"conflicts":[]})"},
                                     DecodeCase{"pending_negative_total", kPending,
                                                R"({"total":-1,"conflicts":[]})",
                                                R"({"total":-1,"conflicts":[]})"},
                                     DecodeCase{"pending_total_beyond_i32", kPending,
                                                R"({"total":2147483648,"conflicts":[]})", kFails},
                                     DecodeCase{"pending_total_fraction", kPending,
                                                R"({"total":3.5,"conflicts":[]})", kFails},
                                     DecodeCase{"pending_total_string", kPending,
                                                R"({"total":"3","conflicts":[]})", kFails},
                                     DecodeCase{"pending_trailing_text", kPending,
                                                R"({"total":0,"conflicts":[]} x)", kFails},
                                     DecodeCase{
                                         "pending_repeated_key_deep_inside", kPending,
                                         pending_with(
                                             R"({"slot":)" + kSlot +
                                             R"(,"branch_name":"b","version_count":1,"tip":{"id":5,"id":5,"created_at":"t","size_bytes":10,"content_sha256_prefix":"ab"}})"),
                                         kFails},
                                     DecodeCase{
                                         "pending_version_id_beyond_i64", kPending,
                                         pending_with(
                                             R"({"slot":)" + kSlot +
                                             R"(,"branch_name":"b","version_count":1,"tip":{"id":9223372036854775808,"created_at":"t","size_bytes":10,"content_sha256_prefix":"ab"}})"),
                                         kFails},
                                     DecodeCase{
                                         "resolved_reordered", &to_page<ResolveConflictResponse>,
                                         R"({"head_version_id":9223372036854775807,"x":0,"slot_id":-3})",
                                         R"({"slot_id":-3,"head_version_id":9223372036854775807})"}),
                         [](const auto& param_info) { return param_info.param.name; });

// An absent optional is left out of a request, whereas the records for the page above write null,
// so the two kinds of writer cannot be swapped. An empty string is a value and is still written,
// as the last case shows. The pairing case needs a raw string with its own delimiter, since its
// text contains )" after "linux" and would end a plain one there.
TEST(ServerRequests, AreWrittenInTableOrderWithOptionalsLeftOutWhereTheServerWantsThat) {
    struct Case {
        std::string written;
        std::string expected;
    };
    // Each element spells out Case because the type of the braced list is deduced from its
    // elements; bare inner braces would not compile.
    for (
        const Case& c : {
            Case{MatchGameRequest{"a\"b\\c\x01\x7f\xC3\xA9", "cemu"}.to_json(),
                 "{\"filename\":\"a\\\"b\\\\c\\u0001\x7f\xC3\xA9\",\"platform\":\"cemu\"}"},
            Case{CreateGameRequest{"ryujinx", "Zelda", std::nullopt}.to_json(),
                 R"({"platform":"ryujinx","title":"Zelda"})"},
            Case{CreateGameRequest{"ryujinx", "Zelda", true}.to_json(),
                 R"({"platform":"ryujinx","title":"Zelda","try_igdb_cover":true})"},
            Case{CreateSlotRequest{"Main"}.to_json(), R"({"name":"Main"})"},
            Case{PrepareCommitRequest{std::nullopt, "ab", 12}.to_json(),
                 R"({"content_sha256":"ab","size_bytes":12})"},
            Case{PrepareCommitRequest{-4, "ab", 12}.to_json(),
                 R"({"parent_version_id":-4,"content_sha256":"ab","size_bytes":12})"},
            Case{CommitRequest{std::nullopt, "ab", 12, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt}
                     .to_json(),
                 R"({"content_sha256":"ab","size_bytes":12})"},
            Case{
                CommitRequest{1, "ab", 12, 2, "br", 3, "f.sav"}.to_json(),
                R"({"parent_version_id":1,"content_sha256":"ab","size_bytes":12,"device_id":2,"branch_name":"br","last_known_head_version_id":3,"source_filename":"f.sav"})"},
            Case{PairClaimRequest{"123456", "Den \"PC\"", std::string(kPairingPlatform)}.to_json(),
                 R"json({"code":"123456","label":"Den \"PC\"","platform":"desktop (linux)"})json"},
            Case{
                ResolveConflictRequest{-9, "", ""}.to_json(),
                R"({"winner_version_id":-9,"losing_branch_name":"","rename_losing_branch_to":""})"},
        }) {
        EXPECT_EQ(c.written, c.expected);
    }
}

// The label "l" has no place in the session, whose fields are device id, token, user name and
// email in that order. The largest signed 64-bit id would show any narrowing on the way.
TEST(PairClaimResponse, BecomesTheSessionWithoutTheDeviceLabel) {
    auto claim = PairClaimResponse::from_json(
        R"({"device_id":9223372036854775807,"label":"l","token":"t","user":{"name":"n","email":"e"}})");
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(claim->to_session(), (SavedSession{9223372036854775807, "t", "n", "e"}));
}

TEST(SlotRef, ThePageArgumentIsReadByTheSameRulesAndNamedInFaults) {
    auto value = json::parse(R"({"name":"Main","id":2,"page_only":true,"head_version_id":null})");
    ASSERT_TRUE(value);
    // Takes a value that has been parsed already, so the parse is asserted apart from the decode.
    // The unknown key is skipped, as in text from the server.
    auto slot = SlotRef::from_ipc_value(*value);
    ASSERT_TRUE(slot) << slot.error();
    EXPECT_EQ(*slot, (SlotRef{2, "Main", std::nullopt, std::nullopt, std::nullopt}));

    auto text = json::parse(R"("slot")");
    ASSERT_TRUE(text);
    auto refused = SlotRef::from_ipc_value(*text);
    ASSERT_FALSE(refused);
    // The whole message is compared: it quotes the refused string and names the record, so a
    // rewording in the decoder breaks this test.
    EXPECT_EQ(refused.error(), "invalid type: string \"slot\", expected struct SlotRef");

    auto nameless = json::parse(R"({"id":2})");
    ASSERT_TRUE(nameless);
    EXPECT_FALSE(SlotRef::from_ipc_value(*nameless));
}

}  // namespace
}  // namespace vorn
