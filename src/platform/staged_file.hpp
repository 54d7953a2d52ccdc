#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {

enum class FileAccess : std::uint8_t {
    Ordinary,   // 0666 less the umask
    OwnerOnly,  // 0600: credentials and keys
};

// Whether a staged file goes without a name until it is committed, where the file system allows,
// or has one from the start, as on the file systems that do not. Tests take the second route.
enum class StagedName : bool { WhenCommitted, FromTheStart };

// A new file that is written in full and then renamed over its target, so that the target
// is at every moment either its old content or its new one, and another name of the old file
// (a hard link) keeps the old content. Where the file system allows, the file has no name
// until it is committed, so a process killed while writing leaves nothing behind; any other
// failure removes it.
class StagedFile {
public:
    // The file is made in `directory`, which must be the target's own, with the access of the
    // file it is to become from the start.
    static Result<StagedFile> create(const std::filesystem::path& directory,
                                     FileAccess access = FileAccess::Ordinary,
                                     StagedName naming = StagedName::WhenCommitted);

    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    Result<void> write(std::span<const std::uint8_t> bytes);
    // Closes the file (naming it first if need be), keeping it until it is committed or
    // dropped. Close errors can be the first report of a full disk.
    Result<void> close();
    // fsync(2): the bytes written so far are on the disk.
    Result<void> flush_to_disk();
    // Replaces `target` (a file or a link, never followed) with this file.
    Result<void> commit(const std::filesystem::path& target);

private:
    // Named from the start; a process killed meanwhile leaves it behind, under a name that
    // is_staged_file_name knows.
    static Result<StagedFile> create_named(std::string_view directory, FileAccess access);
    StagedFile(UniqueFd fd, std::string directory, std::string named);
    Result<void> give_name();
    std::string self_path() const;

    UniqueFd fd_;
    std::string directory_;
    std::string named_;  // the temporary name, empty while it has none
};

// Whether a file name is one that StagedFile gives its files while they are written: such a
// file is never the program's data, only what a process killed mid-write left behind.
bool is_staged_file_name(std::string_view name);
// The process that gave a staged file's name; none for any other name.
std::optional<pid_t> staged_name_owner(std::string_view name);

// Removes the staged files that killed processes left in `directory` (not below it), for a
// process starting up before it stages anything there. Those of a process still running stay,
// and so does whatever cannot be removed: leftovers are only clutter.
void remove_left_staged_files(const std::filesystem::path& directory);

// The program's temporary name `number` of process `pid` below `directory` ("" for none): the
// form is_staged_file_name knows, for anything the program writes beside a user's files.
std::string temporary_name_in(std::string_view directory, std::uint64_t number, pid_t pid);
// The same name written into `into`, NUL-terminated, without asking for memory, for when memory
// has run out; false when it does not fit.
bool temporary_name_into(std::span<char> into, std::string_view directory, std::uint64_t number,
                         pid_t pid) noexcept;

// Replaces `target` with `bytes` through a StagedFile, so that a crash at any moment leaves the
// old file or the new one, never a part of either. The new file is flushed to disk before the
// rename and the directory after it. Two calls at once never share a temporary file. On
// failure the target is as it was, the temporary file is gone, and the error names the target.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          FileAccess access, StagedName naming = StagedName::WhenCommitted);

}  // namespace vorn
