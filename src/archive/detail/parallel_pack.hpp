#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "archive/detail/archive_members.hpp"
#include "archive/hashed_archive.hpp"
#include "platform/helper_threads.hpp"

namespace vorn {

// The archive of `entries` (as archive_entries lists `root`), each file read by one of several
// threads straight into its place, the places following from the files' sizes, and its hash,
// taken in order behind the readers; each entry's look goes into `seen`, whose entries are
// `entries` in the same order. None when anything is not as in the common case: a
// file that is not a plain file, cannot be opened or no longer has the size it had, a path that
// does not fit. Packing one member after the other then decides the bytes or the error. What
// the work of a helper thread throws is thrown here.
std::optional<HashedArchive> pack_in_parallel(const std::filesystem::path& root,
                                              const std::vector<ArchiveEntry>& entries,
                                              SaveSnapshot& seen,
                                              Helpers helpers = Helpers::AsBudgeted);

}  // namespace vorn
