#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include "archive/detail/unpack_staging.hpp"
#include "platform/chunk_board.hpp"
#include "platform/paths.hpp"
#include "platform/staged_file.hpp"
#include "platform/system_calls.hpp"
#include "platform/text_hash.hpp"

namespace vorn {
namespace {

// Enough work per chunk that handing chunks out costs nothing beside it.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kChunkFiles = 64;
// A changed file mostly differs early: the first look is short. Later ones stay below the size
// at which the heap maps memory of its own for each buffer.
constexpr std::size_t kFirstCompareBytes = std::size_t{4} << 10;
constexpr std::size_t kCompareBytes = std::size_t{64} << 10;

// A folder the members need, as staging writes the entries in it: the folder itself, or one of
// the same name inside a new folder that the pass moves into the save.
struct StagingFolder {
    std::string path;  // below the save
    bool is_new;
};

// Prepares the folders the members need, each looked at once. A missing one is made under a
// temporary name beside where it goes (only the top-most: what lies below it carries its final
// names, hidden until the pass moves the top into place); an entry of another kind in its way is
// left for the pass to move aside.
class StagingFolders {
public:
    StagingFolders(const SaveRoot& root, StagedUnpack& staged) : root_(root), staged_(staged) {}

    Result<const StagingFolder*> prepare(std::string_view directory) {
        if (directory.empty()) return &root_folder_;
        if (auto known = known_.find(directory); known != known_.end()) return &known->second;
        auto parent = prepare(parent_of_path(directory));
        if (!parent) return parent;
        auto folder =
            (*parent)->is_new ? make_inside_new(**parent, directory) : make_in_save(directory);
        if (!folder) return fail(folder.error());
        return &known_.emplace(std::string(directory), std::move(*folder)).first->second;
    }

private:
    Result<StagingFolder> make_inside_new(const StagingFolder& parent, std::string_view directory) {
        StagingFolder folder{joined_path(parent.path, last_name_of_path(directory)), true};
        if (auto made = sys::mkdir(root_.fd.get(), folder.path, 0777); !made) {
            return fail(root_.could_not("make folder", directory, made.error()));
        }
        staged_.made_folders.push_back(folder.path);
        auto made = sys::lstat(root_.fd.get(), folder.path);
        if (!made) return fail(root_.could_not("make folder", directory, made.error()));
        staged_.made_inside.push_back({.is_folder = true,
                                       .temporary = staged_.next_number(),
                                       .target = staged_.hold(directory),
                                       .made = stamp_of(*made)});
        return folder;
    }

    Result<StagingFolder> make_in_save(std::string_view directory) {
        std::string path(directory);
        auto there = sys::lstat_if_any(root_.fd.get(), path);
        if (!there) return fail(root_.could_not("make folder", directory, there.error()));
        if (*there && S_ISDIR((*there)->st_mode)) return StagingFolder{std::move(path), false};
        // Places hold no link; one there now was made since, and is not followed.
        if (*there && S_ISLNK((*there)->st_mode)) {
            return fail(root_.could_not("make folder", directory, AppError::io_errno(ENOTDIR)));
        }
        const std::string_view target = staged_.hold(path);
        if (*there) {
            staged_.steps.push_back({.kind = PassStepKind::Clear,
                                     .temporary = staged_.next_number(),
                                     .target = target,
                                     .old = stamp_of(**there)});
        }
        // A step before the folder is made, so that whatever stops the pull removes it.
        PassStep& step = staged_.steps.emplace_back(PassStep{
            .kind = PassStepKind::NewFolder, .temporary = staged_.next_number(), .target = target});
        StagingFolder folder{temporary_path(step, ::getpid()), true};
        staged_.made_folders.reserve(staged_.made_folders.size() + 1);
        if (auto made = sys::mkdir(root_.fd.get(), folder.path, 0777); !made) {
            staged_.steps.pop_back();
            return fail(root_.could_not("make folder", directory, made.error()));
        }
        auto made = sys::lstat(root_.fd.get(), folder.path);
        if (!made) return fail(root_.could_not("make folder", directory, made.error()));
        step.made = stamp_of(*made);
        staged_.made_folders.push_back(folder.path);
        return folder;
    }

    const SaveRoot& root_;
    StagedUnpack& staged_;
    StagingFolder root_folder_{"", false};
    std::unordered_map<std::string, StagingFolder, TextHash, std::equal_to<>> known_;
};

// Whether the regular file at `relative` holds exactly `data`.
bool holds_exactly(int root_fd, const std::string& relative, std::span<const std::uint8_t> data) {
    auto fd = sys::open(root_fd, relative, sys::kForReading | O_NOFOLLOW);
    if (!fd) return false;
    std::vector<std::byte> buffer(std::min(kCompareBytes, data.size() + 1));
    std::size_t compared = 0;
    for (std::size_t want = kFirstCompareBytes;; want = buffer.size()) {
        auto got = sys::read(fd->get(), std::span(buffer).first(std::min(want, buffer.size())));
        if (!got) return false;
        if (*got == 0) return compared == data.size();
        const std::size_t count = *got;
        if (count > data.size() - compared ||
            std::memcmp(buffer.data(), data.data() + compared, count) != 0) {
            return false;
        }
        compared += count;
    }
}

// Writes a new file at `relative`, which must be free, on its way to the disk (or on it) before
// this returns; nothing stays of it when that fails.
Result<EntryStamp> write_new_file(int root_fd, const std::string& relative,
                                  std::span<const std::uint8_t> data,
                                  std::optional<mode_t> permissions, Flush flush) {
    auto opened = sys::open(root_fd, relative, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (!opened) return fail(opened.error());
    UniqueFd fd = std::move(*opened);
    auto written = [&]() -> Result<EntryStamp> {
        const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
        if (auto all = sys::write_all(fd.get(), bytes); !all) return fail(all.error());
        // A file rewritten in place kept its permissions; its replacement keeps them too.
        if (permissions) {
            if (auto kept = sys::fchmod(fd.get(), *permissions); !kept) return fail(kept.error());
        }
        auto on_its_way =
            flush == Flush::EachFile ? sys::fdatasync(fd.get()) : sys::sync_file_range(fd.get());
        if (!on_its_way) return fail(on_its_way.error());
        auto status = sys::fstat(fd.get());
        if (!status) return fail(status.error());
        if (auto closed = sys::close(fd, root_fd, relative); !closed) return fail(closed.error());
        return stamp_of(*status);
    }();
    if (!written) (void)sys::unlink(root_fd, relative);
    return written;
}

// What staging made of one file member.
enum class Staged : std::uint8_t { Nothing, InsideNewFolder, Step, StepAfterClear };

struct FileToStage {
    const Placement* placement;
    const StagingFolder* folder;
};

// Writes one file member: into its new folder, beside its target, or not at all when the target
// already holds its bytes. `step` is filled in when the pass has something to do with it.
Result<Staged> stage_file(const SaveRoot& root, const FileToStage& file, std::uint64_t number,
                          Flush flush, PassStep& step, EntryStamp& cleared, EntryStamp& inside) {
    const Placement& placement = *file.placement;
    const std::string target(placement.target);
    const std::span<const std::uint8_t> data = placement.member->data;
    const int root_fd = root.fd.get();
    if (file.folder->is_new) {
        const std::string path = joined_path(file.folder->path, last_name_of_path(target));
        auto made = write_new_file(root_fd, path, data, std::nullopt, flush);
        if (!made) return fail(made.error());
        inside = *made;
        return Staged::InsideNewFolder;
    }
    step = {.kind = PassStepKind::NewFile, .temporary = number, .target = placement.target};
    std::optional<mode_t> permissions;
    Staged staged = Staged::Step;
    if (!placement.was_absent) {
        auto old = sys::lstat_if_any(root_fd, target);
        if (!old) return fail(old.error());
        if (*old) {
            const struct stat& info = **old;
            if (S_ISDIR(info.st_mode)) {
                cleared = stamp_of(info);
                staged = Staged::StepAfterClear;
            } else {
                if (S_ISREG(info.st_mode)) {
                    if (static_cast<std::uint64_t>(info.st_size) == data.size() &&
                        holds_exactly(root_fd, target, data)) {
                        return Staged::Nothing;
                    }
                    permissions = info.st_mode & 07777;
                }
                step.kind = PassStepKind::Replace;
                step.old = stamp_of(info);
            }
        }
    }
    auto made = write_new_file(root_fd, temporary_path(step, ::getpid()), data, permissions, flush);
    if (!made) return fail(made.error());
    step.made = *made;
    return staged;
}

std::vector<std::size_t> chunk_starts(const std::vector<FileToStage>& files) {
    std::vector<std::size_t> starts;
    std::size_t bytes = kChunkBytes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (bytes >= kChunkBytes || i - starts.back() >= kChunkFiles) {
            starts.push_back(i);
            bytes = 0;
        }
        bytes += files[i].placement->member->data.size();
    }
    starts.push_back(files.size());
    return starts;
}

// Runs `step(i)` (answering Result<void>) for every file, the chunks on several threads; stops
// handing out chunks at the first failure, and answers the error of the first chunk that failed.
template <class Step>
Result<void> each_file_at_once(const std::vector<FileToStage>& files, const Step& step) {
    const std::vector<std::size_t> starts = chunk_starts(files);
    ChunkBoard board(starts.size() - 1);
    std::vector<std::optional<AppError>> errors(board.size());
    auto work = [&](std::size_t chunk) {
        for (std::size_t i = starts[chunk]; i < starts[chunk + 1]; ++i) {
            auto done = step(i);
            if (!done) {
                errors[chunk] = std::move(done.error());
                return false;
            }
        }
        return true;
    };
    work_all_chunks(board, work);
    for (auto& error : errors) {
        if (error) return fail(std::move(*error));
    }
    return {};
}

}  // namespace

void StagedUnpack::remove_temporary_names() noexcept {
    if (kept_ || removed_) return;
    removed_ = true;
    // Out of memory, the helpers may not start and paths may not be made: what the pull wrote
    // then goes one entry at a time, without asking for more.
    try {
        vorn::remove_temporary_names(root_.path, steps, ::getpid());
    } catch (...) {
        remove_temporary_files_here(root_.fd.get(), steps, ::getpid());
    }
}

StagedUnpack::~StagedUnpack() {
    remove_temporary_names();
}

Result<void> stage_members(const Placements& placements, const SaveRoot& root, Flush flush,
                           StagedUnpack& staged) {
    std::vector<FileToStage> files;
    for (const Placement& placement : placements.list) {
        if (!placement.member->directory) files.push_back({&placement, nullptr});
    }
    // Files take the numbers of their places in `files`; everything else follows.
    staged.numbers_start_at(files.size());
    StagingFolders folders(root, staged);
    for (const Placement& placement : placements.list) {
        if (!placement.member->directory) continue;
        if (auto made = folders.prepare(placement.target); !made) return fail(made.error());
    }
    for (FileToStage& file : files) {
        auto folder = folders.prepare(parent_of_path(file.placement->target));
        if (!folder) return fail(folder.error());
        file.folder = *folder;
    }

    const std::size_t first_file_step = staged.steps.size();
    staged.steps.resize(first_file_step + files.size());
    std::vector<Staged> outcomes(files.size(), Staged::Nothing);
    std::vector<EntryStamp> cleared(files.size());
    std::vector<EntryStamp> inside(files.size());
    auto written = each_file_at_once(files, [&](std::size_t i) -> Result<void> {
        auto outcome = stage_file(root, files[i], i, flush, staged.steps[first_file_step + i],
                                  cleared[i], inside[i]);
        if (!outcome)
            return fail(root.could_not("stage", files[i].placement->target, outcome.error()));
        outcomes[i] = *outcome;
        return {};
    });
    // Only the files staged beside their targets become steps, so that they go again with
    // them whatever happens next.
    std::size_t kept = first_file_step;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (outcomes[i] == Staged::Step || outcomes[i] == Staged::StepAfterClear)
            staged.steps[kept++] = staged.steps[first_file_step + i];
    }
    staged.steps.resize(kept);
    if (!written) return written;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (outcomes[i] != Staged::InsideNewFolder) continue;
        staged.made_inside.push_back({.is_folder = false,
                                      .temporary = staged.next_number(),
                                      .target = files[i].placement->target,
                                      .made = inside[i]});
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (outcomes[i] != Staged::StepAfterClear) continue;
        staged.steps.push_back({.kind = PassStepKind::Clear,
                                .temporary = staged.next_number(),
                                .target = files[i].placement->target,
                                .old = cleared[i],
                                .old_is_folder = true});
    }
    for (PassStep& step : staged.steps) {
        if (step.kind == PassStepKind::Replace) step.aside = staged.next_number();
    }
    if (flush == Flush::EachFile) {
        for (const std::string& folder : staged.made_folders) {
            if (auto flushed = sys::fsync_directory(root.fd.get(), folder); !flushed) {
                return fail(root.could_not("make folder", folder, flushed.error()));
            }
        }
    }
    return {};
}

}  // namespace vorn
