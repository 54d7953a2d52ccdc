/*
 * Turns the result of one sync into a JSON object: a "kind" string first, then the fields of
 * whichever alternative the variant holds. The kind is looked up by the variant's index and the
 * fields are written by a visitor, so both follow from the one held value.
 */
#include "sync/sync_outcome.hpp"

#include <array>

#include "json/json_writer.hpp"

namespace vorn {
namespace {

// Must stay in the order of the alternatives of SyncOutcome::value, because kind() looks up by
// position: a Conflict has index 3 and reads "conflict". Reordering one list without the other
// would mislabel outcomes.
constexpr std::array<std::string_view, 7> kKinds = {
    "up_to_date", "pulled", "committed", "conflict", "unmatched", "need_slot_choice", "failed",
};

// std::visit needs an overload for each alternative, so adding one to the variant without a writer
// here does not compile.
struct FieldWriter {
    json::Writer& out;

    void operator()(const SyncOutcome::UpToDate& v) const {
        out.key("display_name").string(v.display_name);
    }
    void operator()(const SyncOutcome::Pulled& v) const {
        out.key("display_name").string(v.display_name);
        out.key("slot_name").string(v.slot_name);
        out.key("version_id").integer(v.version_id);
    }
    void operator()(const SyncOutcome::Committed& v) const {
        out.key("display_name").string(v.display_name);
        out.key("slot_name").string(v.slot_name);
        out.key("version_id").integer(v.version_id);
    }
    void operator()(const SyncOutcome::Conflict& v) const {
        out.key("display_name").string(v.display_name);
        out.key("slot_name").string(v.slot_name);
        out.key("branch_name").optional_string(v.branch_name);
    }
    void operator()(const SyncOutcome::Unmatched& v) const {
        out.key("display_name").string(v.display_name);
    }
    void operator()(const SyncOutcome::NeedSlotChoice& v) const {
        out.key("display_name").string(v.display_name);
        out.key("game_id").integer(v.game_id);
        out.key("game_title").string(v.game_title);
        out.key("slots").begin_array();
        for (const SlotRef& slot : v.slots)
            slot.write(out);
        out.end_array();
    }
    void operator()(const SyncOutcome::Failed& v) const {
        out.key("display_name").string(v.display_name);
        out.key("message").string(v.message);
    }
};

}  // namespace

std::string_view SyncOutcome::kind() const {
    return kKinds[value.index()];
}

std::string SyncOutcome::to_json() const {
    json::Writer out;
    out.begin_object().key("kind").string(kind());
    // The object is still open here, so the fields land beside "kind" and not in a nested object.
    std::visit(FieldWriter{out}, value);
    out.end_object();
    return std::move(out).take();
}

}  // namespace vorn
