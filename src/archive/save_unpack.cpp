#include "archive/save_unpack.hpp"

#include <cerrno>
#include <system_error>

#include "archive/detail/archive_reading.hpp"
#include "archive/detail/pass_journal.hpp"
#include "archive/detail/pass_steps.hpp"
#include "archive/detail/unpack_check.hpp"
#include "archive/detail/unpack_pass.hpp"
#include "archive/detail/unpack_places.hpp"
#include "archive/detail/unpack_staging.hpp"
#include "platform/system_calls.hpp"
#include "platform/utf8.hpp"

namespace vorn {

namespace fs = std::filesystem;

Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const fs::path& destination, const SaveSnapshot& seen,
                                   const UnpackOptions& options) {
    auto members = read_members(archive);
    if (!members) return fail(members.error());

    if (auto made = sys::create_directories(destination); !made) return made;
    // Members are checked against the destination's real place, links in its own path resolved.
    auto real = sys::realpath(destination);
    if (!real) return fail(real.error());
    const fs::path real_destination(std::move(*real));

    auto placements = place_members(*members, real_destination);
    if (!placements) return fail(placements.error());
    auto fd = sys::open(real_destination, sys::kDirectory);
    if (!fd) return fail(fd.error());
    const SaveRoot root{real_destination.native(), std::move(*fd)};
    // Nothing that was in the save changes until everything is written beside it.
    StagedUnpack staged(root);
    if (auto written = stage_members(*placements, root, options.flush, staged); !written) {
        return written;
    }
    if (auto checked = check_save_and_list_drops(root, *members, *placements, staged, seen);
        !checked) {
        return checked;
    }
    auto passed = run_pass(root, staged, seen, options);
    staged.remove_temporary_names();
    return passed;
}

Result<void> undo_stopped_pull(const fs::path& journal_folder, const fs::path& save) {
    if (journal_folder.empty()) return {};
    std::error_code code;
    const fs::path real = fs::weakly_canonical(save, code);
    if (code) return fail(AppError::io_call("weakly_canonical", utf8::lossy(save.native()), code));
    const fs::path path = journal_path(journal_folder, real.native());
    auto stopped = read_journal(path);
    if (!stopped) return fail(stopped.error());
    // Another save's, whose path hashes alike, or none.
    if (!*stopped || (*stopped)->save != real.native()) return {};
    auto fd = sys::open(real, sys::kDirectory);
    if (!fd) {
        // With the save gone, nothing of it is left to put back.
        if (fd.error().os_code() == ENOENT) return remove_journal(path);
        return fail(AppError::io_message("could not restore " + real.string() +
                                         " from a stopped pull: " + fd.error().call_failure()));
    }
    const SaveRoot root{real.native(), std::move(*fd)};
    const std::vector<PassStep>& steps = (*stopped)->steps;
    RenameFlags flags;
    for (std::size_t i = steps.size(); i-- > 0;) {
        if (auto undone = undo_step(root.fd.get(), steps[i], (*stopped)->pid, flags); !undone) {
            return fail(
                AppError::io_message("could not restore " + root.full_path(steps[i].target) +
                                     " from a stopped pull: " + undone.error().call_failure()));
        }
    }
    if (auto flushed = flush_changes(root, steps, Flush::EachFile); !flushed) return flushed;
    if (auto removed = remove_journal(path); !removed) return removed;
    remove_temporary_names(root.path, steps, (*stopped)->pid);
    return {};
}

}  // namespace vorn
