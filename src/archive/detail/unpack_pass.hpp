#pragma once

#include "archive/detail/pass_steps.hpp"
#include "archive/detail/unpack_staging.hpp"
#include "archive/save_snapshot.hpp"
#include "archive/save_unpack.hpp"
#include "error/app_error.hpp"

namespace vorn {

// The pass: journal, flush, every step in turn, each looked at before and after; at a stop,
// every step undone in reverse; then the folders flushed and the journal removed.
Result<void> run_pass(const SaveRoot& root, StagedUnpack& staged, const SaveSnapshot& seen,
                      const UnpackOptions& options);

}  // namespace vorn
