#include "archive/detail/unpack_check.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "archive/tree_walk.hpp"
#include "platform/paths.hpp"
#include "platform/system_calls.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

// Texts to look up in, sorted: a set of views would cost several times as much for a save of
// many files.
class SortedTexts {
public:
    void add(std::string_view text) { texts_.push_back(text); }
    void seal() { std::sort(texts_.begin(), texts_.end()); }
    bool empty() const { return texts_.empty(); }
    bool contains(std::string_view text) const {
        return std::binary_search(texts_.begin(), texts_.end(), text);
    }
    // Whether `relative` lies below one of the texts, taken as folders.
    bool holds_a_folder_of(std::string_view relative) const {
        return any_folder_above(relative,
                                [&](std::string_view folder) { return contains(folder); });
    }

private:
    std::vector<std::string_view> texts_;
};

// Whether the entry is still as `was` saw it: a directory by its kind, anything else by its
// file, size and times.
Result<bool> still_as_seen(const SaveRoot& root, const WalkedItem& item, const EntryStatus& was) {
    if (item.kind == WalkedKind::Directory) return was.kind == WalkedKind::Directory;
    auto info = sys::lstat_if_any(root.fd.get(), item.relative);
    if (!info) return fail(info.error());
    return *info && same_status(was, entry_status(**info));
}

// The first entry seen that is no longer there; the save itself when none is missing.
std::string_view first_gone(const SaveRoot& root, const SaveSnapshot& seen) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::string_view path = seen.path_at(i);
        auto there = sys::lstat_if_any(root.fd.get(), std::string(path));
        if (there && !*there) return path;
    }
    return "";
}

}  // namespace

Result<void> check_save_and_list_drops(const SaveRoot& root, const ArchiveMembers& members,
                                       const Placements& placements, StagedUnpack& staged,
                                       const SaveSnapshot& seen) {
    SortedTexts keys;
    for (const ArchiveMember& member : members.list)
        keys.add(member.key);
    keys.seal();
    SortedTexts written;
    for (const Placement& placement : placements.list) {
        if (!placement.member->directory) written.add(placement.target);
    }
    written.seal();
    // What is moved aside whole for a member of the other kind is not dropped file by file.
    SortedTexts cleared;
    for (const PassStep& step : staged.steps) {
        if (step.kind == PassStepKind::Clear) cleared.add(step.target);
    }
    cleared.seal();

    const auto changed = [&](std::string_view relative) {
        return changed_while_syncing(root.full_path(relative), "synced");
    };
    std::size_t matched = 0;
    auto checked = visit_below(root.path, [&](WalkedItem& item) -> Result<void> {
        if (is_staged_leftover(item)) return {};
        const EntryStatus* was = seen.find(item.relative);
        if (was == nullptr) return fail(changed(item.relative));
        auto same = still_as_seen(root, item, *was);
        if (!same) return fail(same.error());
        if (!*same) return fail(changed(item.relative));
        ++matched;
        if (!cleared.empty() &&
            (cleared.contains(item.relative) || cleared.holds_a_folder_of(item.relative))) {
            return {};
        }
        if (item.kind != WalkedKind::RegularFile || written.contains(item.relative) ||
            keys.contains(clean_member_path(utf8::lossy(item.relative)))) {
            return {};
        }
        staged.steps.push_back({.kind = PassStepKind::Drop,
                                .temporary = staged.next_number(),
                                .target = staged.hold(item.relative),
                                .old = {was->inode, was->size, was->modified_ns}});
        return {};
    });
    if (!checked) return checked;
    // Something seen is gone: the save was changed under the pull.
    if (matched != seen.size()) return fail(changed(first_gone(root, seen)));
    return {};
}

}  // namespace vorn
