/*
 * Brings a pass's folder changes to disk in one of two ways. The targets of the steps and of the
 * entries made inside are reduced to their distinct parent folders; then either each folder is
 * synced by itself, or each file system found among them is synced once. The first failure other
 * than a vanished folder ends the work with an error naming that folder, and the event is then not
 * sent.
 */
#include "archive/detail/pass_flush.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/system_calls.hpp"

namespace vorn {
namespace {

// The folders the steps changed, and those an undo takes entries out of, each once.
std::vector<std::string_view> changed_folders(std::span<const PassStep> steps,
                                              std::span<const MadeInside> made_inside) {
    std::vector<std::string_view> folders;
    // One slot per target is the upper bound, reached when no two targets share a parent.
    folders.reserve(steps.size() + made_inside.size());
    for (const PassStep& step : steps)
        folders.push_back(parent_of_path(step.target));
    for (const MadeInside& entry : made_inside)
        folders.push_back(parent_of_path(entry.target));
    // `std::unique` drops only neighbouring repeats, so equal folders must first be brought
    // together: "a", "b", "a" sorts to "a", "a", "b" and ends as "a", "b".
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

}  // namespace

Result<void> flush_changes(const SaveRoot& root, std::span<const PassStep> steps, Flush flush,
                           const std::function<void(PassEvent)>& on_event,
                           std::span<const MadeInside> made_inside) {
    const auto refused = [&](std::string_view folder, const AppError& reason) {
        return AppError::io_message("could not write " + root.full_path(folder) +
                                    " to disk: " + reason.call_failure());
    };
    // A folder no longer there (deleted, or a file in its place) holds nothing left to flush.
    const auto gone = [](const AppError& error) {
        return error.os_code() == ENOENT || error.os_code() == ENOTDIR;
    };
    const std::vector<std::string_view> folders = changed_folders(steps, made_inside);
    if (flush == Flush::EachFile) {
        for (const std::string_view folder : folders) {
            auto flushed = sys::fsync_directory(root.fd.get(), std::string(folder));
            if (!flushed && !gone(flushed.error())) return fail(refused(folder, flushed.error()));
        }
        if (on_event) on_event(PassEvent::Flushed);
        return {};
    }
    // The save itself, and each other file system mounted inside it where the steps changed
    // something.
    std::vector<dev_t> flushed;
    const auto flush_file_system_of = [&](std::string_view folder) -> Result<void> {
        // An empty folder stands for the save's root, and `stat` and `open` need "." to reach it
        // from the root's descriptor.
        const std::string path = folder.empty() ? "." : std::string(folder);
        auto status = sys::stat(root.fd.get(), path);
        if (!status && gone(status.error())) return {};
        if (!status) return fail(refused(folder, status.error()));
        // With "a" and "a/b" on the save's device and "m" on another, the root and "m" lead to a
        // `syncfs`, while "a" and "a/b" cost only a `stat`.
        if (std::find(flushed.begin(), flushed.end(), status->st_dev) != flushed.end()) return {};
        flushed.push_back(status->st_dev);
        auto fd = sys::open(root.fd.get(), path, sys::kDirectory);
        if (!fd && gone(fd.error())) return {};
        if (!fd) return fail(refused(folder, fd.error()));
        // Any descriptor on a file system serves to sync all of it, so the folder's own is enough.
        if (auto synced = sys::syncfs(fd->get()); !synced) {
            return fail(refused(folder, synced.error()));
        }
        return {};
    };
    // The root goes first and regardless of the steps, so the save's file system is synced even
    // when no folder changed.
    if (auto whole = flush_file_system_of(""); !whole) return whole;
    for (const std::string_view folder : folders) {
        if (auto whole = flush_file_system_of(folder); !whole) return whole;
    }
    if (on_event) on_event(PassEvent::Flushed);
    return {};
}

}  // namespace vorn
