#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Stores the record a finished pull's journal keeps, stamped with the clock as it reads now;
// nothing when its folder is no longer tracked.
Result<void> record_finished_pull(LocalStore& store, std::string_view note);

// Before the title's save is packed: a pull of it that a kill or a power cut stopped is undone,
// or, where it finished, recorded.
Result<void> resolve_title_pulls(SyncContext& context, const TrackedFolder& folder,
                                 const RyujinxTitle& title);

}  // namespace vorn
