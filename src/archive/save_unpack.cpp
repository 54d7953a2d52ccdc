#include "archive/save_unpack.hpp"

#include "archive/detail/archive_reading.hpp"
#include "archive/detail/pass_steps.hpp"
#include "archive/detail/unpack_check.hpp"
#include "archive/detail/unpack_pass.hpp"
#include "archive/detail/unpack_places.hpp"
#include "archive/detail/unpack_staging.hpp"
#include "platform/real_path.hpp"
#include "platform/system_calls.hpp"

namespace vorn {

namespace fs = std::filesystem;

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

}  // namespace vorn
