#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "platform/chunk_board.hpp"
#include "platform/staged_file.hpp"
#include "sync/unpack_plan.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Enough work per chunk that handing chunks out costs nothing beside it.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kChunkFiles = 64;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// Makes directories and their missing parents below `root`, each looked at once. An entry of
// another kind on the way is replaced by a directory, unless it was reached through a link.
class DirectoryMaker {
public:
    explicit DirectoryMaker(const fs::path& root) : root_(root) {}

    // `directory` is the root or a path below it, its names joined by "/".
    Result<void> make(std::string_view directory, Reach reach) {
        if (directory.size() <= root_.native().size() || ready_.contains(directory)) return {};
        const std::string path(directory);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            if (auto made = make_on_the_way(path, reach); !made) return made;
        }
        // The directories on the way are there now too.
        while (directory.size() > root_.native().size() && ready_.emplace(directory).second) {
            directory = directory.substr(0, directory.rfind('/'));
        }
        return {};
    }

private:
    Result<void> make_on_the_way(const fs::path& directory, Reach reach) {
        fs::path at = root_;
        for (const fs::path& name : directory.lexically_relative(root_)) {
            if (name == ".") continue;
            at /= name;
            struct stat info {};
            if (::lstat(at.c_str(), &info) == 0) {
                if (S_ISDIR(info.st_mode)) continue;
                if (reach == Reach::ThroughLink || S_ISLNK(info.st_mode)) {
                    return fail(AppError::io_errno(ENOTDIR));
                }
                if (::unlink(at.c_str()) != 0) return fail(AppError::io_errno(errno));
            } else if (errno != ENOENT) {
                return fail(AppError::io_errno(errno));
            }
            if (::mkdir(at.c_str(), 0777) != 0) return fail(AppError::io_errno(errno));
        }
        return {};
    }

    const fs::path& root_;
    std::unordered_set<std::string, TextHash, std::equal_to<>> ready_;  // known to be there
};

// Whether the mirror step finds the file by its key, walking the place it was written to.
bool found_by_key(const Placement& placement) {
    if (placement.reach == Reach::ThroughLink) return false;
    const std::vector<std::string_view> names = names_of(placement.member->key);
    std::size_t length = names.empty() ? 0 : names.size() - 1;
    for (const std::string_view name : names)
        length += name.size();
    return length == placement.member->key.size();
}

std::string_view parent_of(std::string_view path) {
    return path.substr(0, path.rfind('/'));
}

Result<void> write_file_member(const Placement& placement, KeptFiles& kept) {
    const fs::path target(placement.target);
    auto staged = StagedFile::create(fs::path(parent_of(placement.target)));
    if (!staged) return fail(staged.error());
    if (auto written = staged->write(placement.member->data); !written) return written;

    const bool remember = !found_by_key(placement);
    // A new file in a place that held nothing needs no look at its old self.
    if (placement.was_absent && !remember) return staged->commit_as_new(target);

    auto status = staged->status();
    if (!status) return fail(status.error());
    if (remember) {
        std::lock_guard lock(kept.written_mutex);
        kept.written.emplace(status->st_dev, status->st_ino);
    }
    struct stat old {};
    const bool existed = ::lstat(target.c_str(), &old) == 0;
    // A file rewritten in place kept its permissions; its replacement keeps them too.
    const mode_t permissions = old.st_mode & 07777;
    if (existed && S_ISREG(old.st_mode) && permissions != (status->st_mode & 07777)) {
        if (auto kept_mode = staged->set_mode(permissions); !kept_mode) return kept_mode;
    }

    if (existed && S_ISDIR(old.st_mode)) {
        if (placement.reach == Reach::ThroughLink) return fail(AppError::io_errno(EISDIR));
        std::error_code code;
        fs::remove_all(target, code);
        if (code) return fail(AppError::io(code));
    }
    return existed ? staged->commit(target) : staged->commit_as_new(target);
}

// Files whose order cannot matter: each reached directly and written once. Through a link or
// twice, a later member must follow an earlier one.
bool independent(const std::vector<const Placement*>& files) {
    std::unordered_set<std::string_view> targets;
    return std::ranges::all_of(files, [&](const Placement* file) {
        return file->reach == Reach::Direct && targets.insert(file->target).second;
    });
}

std::vector<std::size_t> chunk_starts(const std::vector<const Placement*>& files) {
    std::vector<std::size_t> starts;
    std::size_t bytes = kChunkBytes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (bytes >= kChunkBytes || i - starts.back() >= kChunkFiles) {
            starts.push_back(i);
            bytes = 0;
        }
        bytes += files[i]->member->data.size();
    }
    starts.push_back(files.size());
    return starts;
}

// The files on several threads; on failure, the error of the first chunk that failed.
Result<void> write_files_at_once(const std::vector<const Placement*>& files, KeptFiles& kept) {
    const std::vector<std::size_t> starts = chunk_starts(files);
    ChunkBoard board(starts.size() - 1);
    std::vector<std::optional<AppError>> errors(board.size());
    auto work = [&](std::size_t chunk) {
        for (std::size_t i = starts[chunk]; i < starts[chunk + 1]; ++i) {
            auto written = write_file_member(*files[i], kept);
            if (!written) {
                errors[chunk] = std::move(written.error());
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

Result<void> write_members(const std::vector<Placement>& placements, const fs::path& destination,
                           KeptFiles& kept) {
    DirectoryMaker directories(destination);
    std::vector<const Placement*> files;
    for (const Placement& placement : placements) {
        const bool directory = placement.member->directory;
        const std::string_view target = placement.target;
        if (auto made = directories.make(directory ? target : parent_of(target), placement.reach);
            !made) {
            return made;
        }
        if (!directory) files.push_back(&placement);
        kept.keys.insert(placement.member->key);
    }
    if (independent(files)) return write_files_at_once(files, kept);
    for (const Placement* file : files) {
        if (auto written = write_file_member(*file, kept); !written) return written;
    }
    return {};
}

}  // namespace vorn
