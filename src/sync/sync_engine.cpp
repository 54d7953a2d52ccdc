#include "sync/sync_engine.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "archive/pull_recovery.hpp"
#include "archive/save_pack.hpp"
#include "platform/paths.hpp"
#include "platform/staged_file.hpp"
#include "platform/system_calls.hpp"
#include "platform/utf8.hpp"
#include "sync/game_resolution.hpp"
#include "sync/pull_journal.hpp"
#include "sync/slot_pull.hpp"
#include "sync/sync_record.hpp"
#include "sync/version_upload.hpp"

namespace vorn {
namespace {

// What both roads know once the title is packed and its game looked up.
struct TitleState {
    std::optional<LocalFileRecord> record;
    UnzeroedByteBuffer archive;
    std::string content_hash;
    SaveSnapshot seen;  // how the save looked as it was packed
    std::optional<ResolvedGame> game;
};

bool is_missing(const AppError& error) {
    return error.os_code() == ENOENT || error.os_code() == ENOTDIR;
}

// A save synced before that cannot be reached (a disk not mounted, a share offline) is not
// synced: it would pack to an empty archive, whose commit empties the save on every other PC.
Result<void> refuse_unreachable_save(const RyujinxTitle& title,
                                     const std::optional<LocalFileRecord>& record) {
    if (!record || !record->last_content_hash) return {};
    auto status = sys::stat(title.subtree_path);
    if (status) return {};
    if (!is_missing(status.error())) return fail(status.error());
    return fail(AppError::io_message(utf8::lossy(title.subtree_path.native()) +
                                     " is not there; nothing was synced (is its disk mounted?)"));
}

// The program's temporary names that a stopped sync left in the save, but for those of the
// pulls that keep journals: a pass that still runs owns them, and a stopped one's recovery.
void remove_leftovers(const SyncContext& context, const RyujinxTitle& title,
                      const std::vector<std::string>& leftovers) {
    if (leftovers.empty()) return;
    std::vector<pid_t> owners;
    if (!context.pull_journals().empty()) {
        auto found = pull_owners(context.pull_journals());
        // Leftovers are only clutter: none goes while their owners cannot be told.
        if (!found) return;
        owners = std::move(*found);
    }
    for (const std::string& leftover : leftovers) {
        const std::optional<pid_t> owner = staged_name_owner(last_name_of_path(leftover));
        if (owner && std::find(owners.begin(), owners.end(), *owner) != owners.end()) continue;
        sys::remove_tree(title.subtree_path / leftover);
    }
}

Result<TitleState> read_title(SyncContext& context, const TrackedFolder& folder,
                              const RyujinxTitle& title) {
    TitleState state;
    // A pull that a kill stopped half-way is undone first, and one that finished is recorded: a
    // save holding parts of two versions must never be packed.
    if (auto resolved = resolve_title_pulls(context, folder, title); !resolved) {
        return fail(resolved.error());
    }
    auto record = context.store.get_local_file(folder.id, title.title_id);
    if (!record) return fail(record.error());
    state.record = std::move(*record);
    if (auto reached = refuse_unreachable_save(title, state.record); !reached) {
        return fail(reached.error());
    }
    auto packed = pack_hashed_folder_archive(title.subtree_path);
    if (!packed) return fail(packed.error());
    remove_leftovers(context, title, packed->leftovers);
    state.archive = std::move(packed->bytes);
    state.content_hash = std::move(packed->hash);
    state.seen = std::move(packed->seen);

    auto game = resolve_game(context, folder, title, state.record);
    if (!game) return fail(game.error());
    state.game = std::move(*game);
    return state;
}

bool slot_head_moved_under_unchanged_save(const SlotRef& slot,
                                          const std::optional<LocalFileRecord>& record,
                                          const std::string& content_hash) {
    return record && record->last_content_hash == content_hash &&
           record->last_known_slot_head_version_id && slot.head_version_id &&
           *record->last_known_slot_head_version_id != *slot.head_version_id;
}

// Up to date, pull or upload against the chosen slot.
Result<SyncOutcome> settle_with_slot(SyncContext& context, const TrackedFolder& folder,
                                     const RyujinxTitle& title, SlotRef slot, TitleState state) {
    ResolvedGame game = std::move(*state.game);
    if (slot.head_content_sha256 == state.content_hash) {
        auto stored = context.store.upsert_local_file(slot_record(
            folder, title, game, slot.id, std::move(state.content_hash), slot.head_version_id));
        if (!stored) return fail(stored.error());
        return SyncOutcome{SyncOutcome::UpToDate{std::move(game.game_title)}};
    }
    if (slot_head_moved_under_unchanged_save(slot, state.record, state.content_hash)) {
        // The pull needs only how the save looked; the download would otherwise sit beside a
        // second archive.
        state.archive = UnzeroedByteBuffer();
        return pull_slot_head(context, folder, title, slot, game, state.seen);
    }
    // Only a pull compares the save with how it looked.
    state.seen = SaveSnapshot();
    return upload_version(context, folder, title, std::move(slot), std::move(state.record),
                          std::move(state.archive), std::move(state.content_hash), std::move(game));
}

Result<SyncOutcome> with_error_policy(Result<SyncOutcome> steps, const RyujinxTitle& title) {
    if (steps || steps.error().kind() == ErrorKind::Unauthorized) return steps;
    return SyncOutcome{
        SyncOutcome::Failed{title.human_name.value_or(title.title_id), steps.error().message()}};
}

Result<SyncOutcome> with_slot_steps(SyncContext& context, const TrackedFolder& folder,
                                    const RyujinxTitle& title, const SlotRef& slot) {
    auto state = read_title(context, folder, title);
    if (!state) return fail(state.error());
    if (!state->game) return SyncOutcome{SyncOutcome::Unmatched{title.title_id}};
    return settle_with_slot(context, folder, title, slot, std::move(*state));
}

}  // namespace

std::string_view default_slot_name() {
    return "Main";
}

Result<SyncOutcome> sync_one_title_steps(SyncContext& context, const TrackedFolder& folder,
                                         const RyujinxTitle& title) {
    auto state = read_title(context, folder, title);
    if (!state) return fail(state.error());
    if (!state->game) {
        auto stored = context.store.upsert_local_file(
            unmatched_record(folder, title, std::move(state->content_hash)));
        if (!stored) return fail(stored.error());
        return SyncOutcome{SyncOutcome::Unmatched{title.title_id}};
    }
    const ResolvedGame& game = *state->game;

    auto listed = context.api.list_slots(game.game_id);
    if (!listed) return fail(listed.error());
    std::vector<SlotRef>& slots = listed->slots;

    std::optional<SlotRef> chosen;
    if (state->record && state->record->slot_id) {
        auto remembered = std::find_if(slots.begin(), slots.end(), [&](const SlotRef& slot) {
            return slot.id == *state->record->slot_id;
        });
        if (remembered != slots.end()) chosen = *remembered;
    }
    if (!chosen && slots.size() == 1) chosen = slots.front();
    if (!chosen && slots.empty()) {
        auto created = context.api.create_slot(game.game_id,
                                               CreateSlotRequest{std::string(default_slot_name())});
        if (!created) return fail(created.error());
        chosen = std::move(*created);
    }
    if (!chosen) {
        return SyncOutcome{
            SyncOutcome::NeedSlotChoice{game.game_title.empty() ? title.title_id : game.game_title,
                                        game.game_id, game.game_title, std::move(slots)}};
    }
    return settle_with_slot(context, folder, title, std::move(*chosen), std::move(*state));
}

Result<SyncOutcome> sync_one_title(SyncContext& context, const TrackedFolder& folder,
                                   const RyujinxTitle& title) {
    return with_error_policy(sync_one_title_steps(context, folder, title), title);
}

Result<SyncOutcome> sync_one_title_with_slot(SyncContext& context, const TrackedFolder& folder,
                                             const RyujinxTitle& title, const SlotRef& slot) {
    return with_error_policy(with_slot_steps(context, folder, title, slot), title);
}

}  // namespace vorn
