#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/pull_recovery.hpp"
#include "error/app_error.hpp"
#include "saves/ryujinx_title.hpp"
#include "store/local_store.hpp"
#include "sync/sync_context.hpp"

namespace vorn {

// How a title's pull is known in its journal: by the folder and the title, which stay the same
// when the save moves or a link to it is pointed elsewhere.
std::string pull_journal_key(std::int64_t folder_id, std::string_view title_id);

// The record a pull stores once its pass has finished, as its journal keeps it, for a pull
// that a kill stopped after its last step and before its record.
std::string pull_record_note(const LocalFileUpsert& record);

// Stores the record a finished pull's journal keeps, stamped with the clock as it reads now,
// unless it is stored already; nothing when its folder is no longer tracked.
Result<void> record_finished_pull(LocalStore& store, std::string_view note);

// Before the title's save is packed: a pull of it that a kill or a power cut stopped is undone,
// or, where it finished, recorded, on the save where the title leads now. A save that is not
// there keeps the journal, and the sync fails saying so.
Result<void> resolve_title_pulls(SyncContext& context, const TrackedFolder& folder,
                                 const RyujinxTitle& title);

// At start-up, in the save's turn: the stopped pull is resolved only while its folder is tracked
// and the path its title was synced by still lies in that folder and leads to the save the pull
// changed; otherwise it waits for that title's sync, which resolves it where the save is now.
Result<void> resolve_pull_at_start(LocalStore& store, const std::filesystem::path& journal_folder,
                                   const StoppedPull& pull);

// The journals of the folder's stopped pulls go with the folder.
Result<void> drop_folder_pulls(const std::filesystem::path& journal_folder, std::int64_t folder_id);

}  // namespace vorn
