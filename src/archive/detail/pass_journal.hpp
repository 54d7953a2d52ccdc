#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/detail/pass_steps.hpp"
#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {

// The journal of one pass over a save, one file per save named by the hash of the caller's key
// for it. It is on disk before the pass makes its first temporary name and says where the pass
// stands, so that whoever finds it after a kill or a power cut removes what staging made, undoes
// a pass that stopped half-way, or finishes one that took every step; it goes only once the
// temporary names have gone. The pass holds it under an exclusive lock from its start to its
// end: a journal is a stopped pass's only while no process holds its lock. Any byte but NUL may
// be in a path, so the format is binary and length-prefixed, and every path in it is checked
// before it is used.

std::filesystem::path journal_path(const std::filesystem::path& folder, std::string_view key);

// Whether `name` is one that journal_path gives a journal.
bool is_journal_name(std::string_view name);

// Where a pass stands. Only the state itself is ever written in place.
enum class PassState : std::uint8_t {
    Staging,     // nothing in the save has changed; staged names may lie in the staging folders
    InProgress,  // its steps are in the journal, and may have been taken
    Finished,    // every step taken and on disk, the old entries looked at
    Undoing,     // whatever the disk shows of its steps, they are to be undone
};

// Which save a pass changes, and how the caller knows it.
struct JournalledSave {
    std::string key;
    std::string path;        // real
    std::string named_path;  // as the caller named it
    // The save's own folder, so that a copy put in its place is told from it.
    dev_t device = 0;
    ino_t inode = 0;
};

// A pass as its journal shows it, the steps in the order they were to be taken.
struct StoppedPass {
    PassState state = PassState::Staging;
    // Staging only: killed while its journal was first written, before any temporary name, so
    // that nothing else of it is known, nor needed.
    bool torn = false;
    JournalledSave save;
    pid_t pid = 0;  // of the process that ran the pass, whose temporary names it uses
    std::string_view note;
    std::vector<std::string_view> staging_folders;  // below the save
    std::vector<PassStep> steps;
    std::vector<MadeInside> made_inside;   // sorted by target
    std::unique_ptr<std::string> content;  // the journal's bytes, where the texts lie
};

// A journal whose lock this process holds: a pass's own for its whole length, or a stopped
// pass's, claimed for its recovery.
class PassJournal {
public:
    // Starts the journal of a pass before its first temporary name: made, locked and written,
    // saying staging, with the note to record once it has finished and the folders below the
    // save where staging may make temporary names; on disk before this returns. Refused while
    // another pass holds it, or while a stopped pass's journal is in its place.
    static Result<PassJournal> begin(const std::filesystem::path& folder,
                                     const JournalledSave& save, std::string_view note,
                                     std::span<const std::string_view> staging_folders);
    // The journal at `path` for its recovery, its lock taken: none when there is none, or when
    // a pass that still runs holds it (`held`).
    struct Claim;
    static Result<Claim> claim(const std::filesystem::path& path);

    PassJournal(PassJournal&&) = default;
    PassJournal& operator=(PassJournal&&) = default;

    // Adds the steps and what staging made inside new folders, on disk, and then says that the
    // pass is in progress. On the file system `flushed_whole` names, which the caller flushes
    // whole before the first step, that last word is not flushed on its own.
    Result<void> write_steps(std::span<const PassStep> steps,
                             std::span<const MadeInside> made_inside,
                             std::optional<dev_t> flushed_whole);
    // Says where the pass stands now, on disk.
    Result<void> mark(PassState state);
    // The pass as the journal shows it. A journal that cannot be read whole, or that names a
    // place outside its save, is an error naming it and, where the caller knows it, the save
    // (`save_shown`), with what the player can do.
    Result<StoppedPass> read(std::string_view save_shown = {}) const;
    // The pass is over and its temporary names gone: the journal goes, and that is on disk
    // before its lock is let go.
    Result<void> remove();
    // Whether it has gone, asked without memory, as when memory ran out while it went.
    bool is_gone() const noexcept;
    const std::filesystem::path& path() const { return path_; }

private:
    PassJournal(std::filesystem::path path, UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    UniqueFd fd_;
};

struct PassJournal::Claim {
    std::optional<PassJournal> journal;
    bool held = false;
};

// A journal found in a journal folder, by the start of it that was written before its pass
// made anything: a pass that may still run, or a stopped one.
struct FoundJournal {
    std::filesystem::path path;
    pid_t pid = 0;
    JournalledSave save;
};

// Every journal in `folder` whose start reads whole, read without its lock. One that is only
// being started has made no temporary name yet, and is not among them.
Result<std::vector<FoundJournal>> find_journals(const std::filesystem::path& folder);

// The journal names in `folder`, in no order; none when there is no folder.
Result<std::vector<std::string>> journal_names(const std::filesystem::path& folder);

}  // namespace vorn
