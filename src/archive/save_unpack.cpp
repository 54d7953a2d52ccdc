#include "archive/save_unpack.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/detail/archive_reading.hpp"
#include "archive/detail/pass_journal.hpp"
#include "archive/detail/pass_steps.hpp"
#include "archive/detail/unpack_check.hpp"
#include "archive/detail/unpack_pass.hpp"
#include "archive/detail/unpack_places.hpp"
#include "archive/detail/unpack_staging.hpp"
#include "platform/paths.hpp"
#include "platform/real_path.hpp"
#include "platform/system_calls.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// The folders below the save where staging may make temporary names: every folder on the way
// to a member's place, the save's own ("") first.
std::vector<std::string_view> staging_folders(const Placements& placements) {
    std::vector<std::string_view> folders{std::string_view()};
    // Members come folder by folder: the folders above a member's own are looked at only when
    // that folder differs from the one before.
    std::string_view last;
    for (const Placement& placement : placements.list) {
        const std::string_view parent = parent_of_path(placement.target);
        for (std::string_view folder = parent; !folder.empty() && folder != last;
             folder = parent_of_path(folder)) {
            folders.push_back(folder);
        }
        last = parent;
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

// The journal of the pass, on disk before staging makes its first temporary name.
Result<std::optional<PassJournal>> begin_journal(const SaveRoot& root, const fs::path& destination,
                                                 const Placements& placements,
                                                 const UnpackOptions& options) {
    if (options.journal_folder.empty()) return std::optional<PassJournal>();
    auto status = sys::fstat(root.fd.get());
    if (!status) return fail(status.error());
    const JournalledSave save{options.journal_key, root.path, destination.native(), status->st_dev,
                              status->st_ino};
    auto begun = PassJournal::begin(options.journal_folder, save, options.finished_note,
                                    staging_folders(placements));
    if (!begun) return fail(begun.error());
    if (options.on_event) options.on_event(PassEvent::JournalBegun);
    return std::optional<PassJournal>(std::move(*begun));
}

}  // namespace

Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const fs::path& destination, const SaveSnapshot& seen,
                                   const UnpackOptions& options) {
    auto members = read_members(archive);
    if (!members) return fail(members.error());

    if (auto made = sys::create_directories(destination); !made) return made;
    // Members are checked against the destination's real place, links in its own path resolved.
    const fs::path real_destination(real_path_of(destination));

    auto placements = place_members(*members, real_destination);
    if (!placements) return fail(placements.error());
    auto fd = sys::open(real_destination, sys::kDirectory);
    if (!fd) return fail(fd.error());
    const SaveRoot root{real_destination.native(), std::move(*fd)};
    auto journal = begin_journal(root, destination, *placements, options);
    if (!journal) return fail(journal.error());
    // Nothing that was in the save changes until everything is written beside it.
    StagedUnpack staged(root);
    auto prepared = stage_members(*placements, root, options.flush, staged);
    if (prepared && options.on_event) options.on_event(PassEvent::Staged);
    if (prepared) prepared = check_save_and_list_drops(root, *members, *placements, staged, seen);
    if (!prepared) {
        staged.remove_temporary_names();
        if (*journal) (void)(*journal)->remove();
        return prepared;
    }
    return run_pass(root, staged, seen, options, *journal);
}

}  // namespace vorn
