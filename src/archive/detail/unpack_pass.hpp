#pragma once

#include <optional>

#include "archive/detail/pass_journal.hpp"
#include "archive/detail/pass_steps.hpp"
#include "archive/detail/unpack_staging.hpp"
#include "archive/save_snapshot.hpp"
#include "archive/unpack_options.hpp"
#include "error/app_error.hpp"

namespace vorn {

// The pass: its steps in the journal, a flush, every step in turn, each looked at before and
// after, a flush, one more look at what was moved aside; then the journal marked finished, the
// caller's record, the temporary names removed and the journal last. At a stop before it is
// finished, every step undone in reverse, keeping what changed since.
Result<void> run_pass(const SaveRoot& root, StagedUnpack& staged, const SaveSnapshot& seen,
                      const UnpackOptions& options, std::optional<PassJournal>& journal);

}  // namespace vorn
