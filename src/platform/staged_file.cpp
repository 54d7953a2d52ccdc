#include "platform/staged_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/paths.hpp"
#include "platform/system_calls.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNameStart = ".vorn-";
constexpr std::string_view kNameEnd = ".tmp";

std::string temporary_name(std::string_view directory, std::uint64_t attempt) {
    return temporary_name_in(directory, attempt, ::getpid());
}

// Retries with the next name while the name is taken, as by a file left from a killed run.
template <class MakeNamed>
Result<std::string> with_free_name(std::string_view directory, MakeNamed make_named) {
    for (std::uint64_t attempt = 0;; ++attempt) {
        std::string name = temporary_name(directory, attempt);
        Result<void> made = make_named(name);
        if (made) return name;
        if (made.error().os_code() != EEXIST) return fail(made.error());
    }
}

// Whether the process that staged a file under `name` may still be writing it. This process's
// own id counts as gone: it has staged nothing yet when it looks, and a pid comes back often
// where few processes run.
bool owner_may_be_writing(std::string_view name) {
    const std::optional<pid_t> owner = staged_name_owner(name);
    if (!owner || *owner <= 0 || *owner == ::getpid()) return false;
    return ::kill(*owner, 0) == 0 || errno == EPERM;
}

// The staged file's name means nothing to the user, and an unnamed one's reads
// "{directory}/#8 (deleted)": the file being replaced is the one to name.
AppError about_target(const fs::path& target, const AppError& error) {
    if (error.call().empty()) return error;
    return AppError::io_call(error.call(), utf8::lossy(target.native()), error.os_code());
}

}  // namespace

StagedFile::StagedFile(UniqueFd fd, std::string directory, std::string named)
    : fd_(std::move(fd)), directory_(std::move(directory)), named_(std::move(named)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      directory_(std::move(other.directory_)),
      named_(std::exchange(other.named_, {})) {}

StagedFile::~StagedFile() {
    if (!named_.empty()) (void)sys::unlink(named_);
}

Result<StagedFile> StagedFile::create(const fs::path& directory, FileAccess access,
                                      StagedName naming) {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    if (naming == StagedName::WhenCommitted) {
        auto unnamed = sys::open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (unnamed) return StagedFile(std::move(*unnamed), directory.native(), {});
        // Some file systems, and kernels before 3.11, have no unnamed files.
        const int code = unnamed.error().os_code();
        if (code != EOPNOTSUPP && code != EISDIR) return fail(unnamed.error());
    }

    return create_named(directory.native(), access);
}

Result<StagedFile> StagedFile::create_named(std::string_view directory, FileAccess access) {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    UniqueFd fd;
    auto named = with_free_name(directory, [&](const std::string& name) -> Result<void> {
        auto made = sys::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (!made) return fail(made.error());
        fd = std::move(*made);
        return {};
    });
    if (!named) return fail(named.error());
    // Only a file without a name needs its directory later.
    return StagedFile(std::move(fd), {}, std::move(*named));
}

Result<void> StagedFile::write(std::span<const std::uint8_t> bytes) {
    return sys::write_all(
        fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<void> StagedFile::close() {
    if (fd_.get() < 0) return {};
    // An unnamed file would be gone with its descriptor.
    if (named_.empty()) {
        if (auto named = give_name(); !named) return named;
    }
    return sys::close(fd_, named_);
}

Result<void> StagedFile::flush_to_disk() {
    return sys::fsync(fd_.get());
}

// An unnamed file is given a name through its descriptor's entry in /proc, which needs no
// privilege, unlike linking the descriptor itself.
std::string StagedFile::self_path() const {
    return "/proc/self/fd/" + std::to_string(fd_.get());
}

Result<void> StagedFile::give_name() {
    const std::string self = self_path();
    auto named =
        with_free_name(directory_, [&](const std::string& name) { return sys::link(self, name); });
    if (!named) return fail(named.error());
    named_ = std::move(*named);
    return {};
}

Result<void> StagedFile::commit(const fs::path& target) {
    if (auto closed = close(); !closed) return closed;
    if (auto renamed = sys::rename(named_, target); !renamed) return renamed;
    named_.clear();
    return {};
}

// Plain text rather than a path: a pull keeps thousands of these at once, and a path also
// keeps each of its names apart.
std::string temporary_name_in(std::string_view directory, std::uint64_t number, pid_t pid) {
    std::string name(kNameStart);
    name.append(std::to_string(pid)).append(1, '-').append(std::to_string(number)).append(kNameEnd);
    return joined_path(directory, name);
}

bool temporary_name_into(std::span<char> into, std::string_view directory, std::uint64_t number,
                         pid_t pid) noexcept {
    const int length = std::snprintf(
        into.data(), into.size(), "%.*s%s%.*s%ld-%llu%.*s", static_cast<int>(directory.size()),
        directory.data(), directory.empty() ? "" : "/", static_cast<int>(kNameStart.size()),
        kNameStart.data(), static_cast<long>(pid), static_cast<unsigned long long>(number),
        static_cast<int>(kNameEnd.size()), kNameEnd.data());
    return length > 0 && static_cast<std::size_t>(length) < into.size();
}

bool is_staged_file_name(std::string_view name) {
    if (!name.starts_with(kNameStart) || !name.ends_with(kNameEnd)) return false;
    name = name.substr(kNameStart.size(), name.size() - kNameStart.size() - kNameEnd.size());
    const std::size_t dash = name.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return dash != std::string_view::npos && digits(name.substr(0, dash)) &&
           digits(name.substr(dash + 1));
}

std::optional<pid_t> staged_name_owner(std::string_view name) {
    if (!is_staged_file_name(name)) return std::nullopt;
    const std::string_view digits = name.substr(kNameStart.size());
    pid_t owner = 0;
    const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), owner);
    if (read.ec != std::errc{}) return std::nullopt;
    return owner;
}

void remove_left_staged_files(const fs::path& directory) {
    auto listing = sys::DirectoryListing::open(directory);
    if (!listing) return;
    for (auto entry = listing->next(); entry && *entry; entry = listing->next()) {
        const char* name = (*entry)->d_name;
        if (!is_staged_file_name(name) || owner_may_be_writing(name)) continue;
        auto info = sys::lstat(listing->fd(), name);
        if (info && S_ISREG(info->st_mode)) (void)sys::unlink(listing->fd(), name);
    }
}

Result<void> replace_file(const fs::path& target, std::string_view bytes, FileAccess access,
                          StagedName naming) {
    const fs::path directory = target.parent_path();
    const auto failed = [&](const AppError& error) { return fail(about_target(target, error)); };
    auto staged = StagedFile::create(directory, access, naming);
    if (!staged) return failed(staged.error());
    const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (auto written = staged->write(data); !written) return failed(written.error());
    // Without this a crash soon after the rename can leave the new name on empty content.
    if (auto flushed = staged->flush_to_disk(); !flushed) return failed(flushed.error());
    if (auto committed = staged->commit(target); !committed) return failed(committed.error());
    // Only durability is left to gain here: the new file is in place, and reporting a failure
    // now would make the caller believe the old one still is.
    (void)sys::fsync_directory(AT_FDCWD, directory);
    return {};
}

}  // namespace vorn
