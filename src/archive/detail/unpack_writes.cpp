#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include "archive/detail/unpack_plan.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/text_hash.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Enough work per chunk that handing chunks out costs nothing beside it.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kChunkFiles = 64;
// Below the size at which the heap maps memory of its own for each buffer.
constexpr std::size_t kCompareBytes = std::size_t{64} << 10;

// Readies the directories the members need below `root`, each looked at once: one that is
// missing is made now, unless an entry of the other kind is in its way; that entry is then
// removed, and the directory made, only when the save is changed.
class WayMaker {
public:
    WayMaker(const fs::path& root, StagedUnpack& staged) : root_(root.native()), staged_(staged) {}

    // The deepest directory on the way to `directory` (the root or a path below it) that exists
    // now: `directory` itself unless something is in its way.
    Result<std::string_view> ready(std::string_view directory) {
        if (directory.size() <= root_.size()) return std::string_view(root_);
        if (auto known = known_.find(directory); known != known_.end()) return known->second;
        const std::string_view parent = parent_of_path(directory);
        auto parent_ready = ready(parent);
        if (!parent_ready) return parent_ready;
        std::string path(directory);
        std::string existing = path;
        if (*parent_ready != parent) {
            staged_.later_directories.push_back(path);
            existing = std::string(*parent_ready);
        } else if (auto made = make(path); !made) {
            return fail(made.error());
        } else if (!*made) {
            staged_.removals.push_back(path);
            staged_.later_directories.push_back(path);
            existing = std::string(parent);
        }
        return known_.emplace(std::move(path), std::move(existing)).first->second;
    }

private:
    // False when an entry of another kind is there.
    Result<bool> make(const std::string& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) return true;
            // Places hold no link; one there now was made since, and is not followed.
            if (S_ISLNK(info.st_mode)) return fail(AppError::io_errno(ENOTDIR));
            return false;
        }
        if (errno != ENOENT) return fail(AppError::io_errno(errno));
        if (::mkdir(path.c_str(), 0777) != 0) return fail(AppError::io_errno(errno));
        staged_.made.push_back(path);
        return true;
    }

    const std::string& root_;
    StagedUnpack& staged_;
    // Each directory and where its files are staged meanwhile.
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> known_;
};

// Whether the regular file at `path`, `size` bytes long, holds exactly `data`.
bool holds_exactly(const std::string& path, std::span<const std::uint8_t> data) {
    auto fd = open_for_reading(path, LastLink::Refused);
    if (!fd) return false;
    std::vector<std::byte> buffer(std::min(kCompareBytes, data.size() + 1));
    std::size_t compared = 0;
    for (;;) {
        auto got = read_some(fd->get(), buffer);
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

// Writes one file member beside its target, unless the target already holds its bytes.
Result<void> stage_file(StagedMember& staged, std::string_view directory, std::uint64_t number) {
    const Placement& placement = *staged.placement;
    const std::span<const std::uint8_t> data = placement.member->data;
    std::optional<mode_t> permissions;
    if (!placement.was_absent) {
        struct stat old {};
        if (::lstat(placement.target.c_str(), &old) == 0) {
            staged.replaces_directory = S_ISDIR(old.st_mode);
            if (S_ISREG(old.st_mode)) {
                if (static_cast<std::uint64_t>(old.st_size) == data.size() &&
                    holds_exactly(placement.target, data)) {
                    return {};
                }
                // A file rewritten in place kept its permissions; its replacement keeps them too.
                permissions = old.st_mode & 07777;
            }
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return fail(AppError::io_errno(errno));
        }
    }
    auto file = StagedFile::create_named(directory, number);
    if (!file) return fail(file.error());
    if (auto written = file->write(data); !written) return written;
    if (permissions) {
        if (auto kept = file->set_mode(*permissions); !kept) return kept;
        // Renaming it over the old file will wait for this on some file systems; here it runs
        // beside the other files being written.
        if (auto started = file->start_writing_out(); !started) return started;
    }
    if (auto closed = file->close(); !closed) return closed;
    staged.file.emplace(std::move(*file));
    return {};
}

}  // namespace

std::vector<std::size_t> chunk_starts(const std::vector<StagedMember>& files) {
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

StagedUnpack::~StagedUnpack() {
    files.clear();
    // The deepest first; one that now holds something of someone else's stays.
    for (auto directory = made.rbegin(); directory != made.rend(); ++directory) {
        ::rmdir(directory->c_str());
    }
}

Result<void> stage_members(const std::vector<Placement>& placements, const fs::path& destination,
                           StagedUnpack& staged) {
    WayMaker ways(destination, staged);
    std::vector<std::string_view> directories;
    for (const Placement& placement : placements) {
        const std::string_view target = placement.target;
        auto ready = ways.ready(placement.member->directory ? target : parent_of_path(target));
        if (!ready) return fail(ready.error());
        if (placement.member->directory) continue;
        staged.files.push_back({&placement, std::nullopt});
        directories.push_back(*ready);
    }
    auto written = each_file_at_once(staged.files, [&](std::size_t i, StagedMember& file) {
        return stage_file(file, directories[i], i);
    });
    if (!written) return written;
    for (const StagedMember& file : staged.files) {
        if (file.replaces_directory) staged.removals.push_back(file.placement->target);
    }
    return {};
}

}  // namespace vorn
