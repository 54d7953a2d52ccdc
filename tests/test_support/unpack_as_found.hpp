#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "archive/save_snapshot.hpp"
#include "archive/save_unpack.hpp"
#include "archive/tree_walk.hpp"
#include "error/app_error.hpp"

namespace vorn::test {

// The entries below `root` as they are now; none when `root` is not a directory.
inline Result<SaveSnapshot> take_snapshot(const std::filesystem::path& root) {
    SaveSnapshot snapshot;
    std::error_code code;
    if (!std::filesystem::is_directory(root, code)) return snapshot;
    auto walked = walk_below(root);
    if (!walked) return fail(walked.error());
    std::erase_if(*walked, is_staged_leftover);
    std::sort(walked->begin(), walked->end(),
              [](const WalkedItem& a, const WalkedItem& b) { return a.relative < b.relative; });
    for (const WalkedItem& item : *walked) {
        struct stat info {};
        if (::lstat((root / item.relative).c_str(), &info) != 0) {
            return fail(AppError::io_errno(errno));
        }
        snapshot.add(item.relative, entry_status(info));
    }
    return snapshot;
}

// unpack_archive_mirror over the destination as it is found at the start, where a pull unpacks
// over what its own pack of the save saw.
inline Result<void> unpack_archive_mirror_as_found(std::span<const std::uint8_t> archive,
                                                   const std::filesystem::path& destination,
                                                   const UnpackOptions& options = {}) {
    auto seen = take_snapshot(destination);
    if (!seen) return fail(seen.error());
    return unpack_archive_mirror(archive, destination, *seen, options);
}

}  // namespace vorn::test
