#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/detail/pass_steps.hpp"
#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {

// The journal of one pass over a save: every step it is about to take and what it made inside
// new folders, on disk before the first step and gone once the caller has recorded the pass,
// so that a pass that a kill or a power cut stopped before its last step is undone, and one
// that took every step is only recorded. One file per save, named by the hash of the caller's
// key for it; any byte but NUL may be in a path, so the format is binary and length-prefixed,
// read in one go, and every path in it checked before it is used.

std::filesystem::path journal_path(const std::filesystem::path& folder, std::string_view key);

// Whether `name` is one that journal_path gives a journal.
bool is_journal_name(std::string_view name);

// Which save a pass changes, and how the caller knows it.
struct JournalledSave {
    std::string key;
    std::string path;  // real
};

class PassJournal {
public:
    // Writes the journal whole under another name, flushes it and then puts it in place. On the
    // file system `flushed_whole` names, which the caller flushes whole before the first step,
    // it is not flushed on its own.
    static Result<PassJournal> write(const std::filesystem::path& folder,
                                     const JournalledSave& save, std::string_view note,
                                     const std::vector<PassStep>& steps,
                                     const std::vector<MadeInside>& made_inside,
                                     std::optional<dev_t> flushed_whole);
    PassJournal(PassJournal&&) = default;
    PassJournal& operator=(PassJournal&&) = default;

    // The pass stopped and its steps are being undone: whatever the disk shows of them then,
    // the undo is to be finished, never taken for a pass that ended.
    Result<void> mark_undoing();
    // The pass is over and recorded: the journal goes, and that is on disk before anything else
    // happens.
    Result<void> remove();
    // Whether it has gone, asked without memory, as when memory ran out while it went.
    bool is_gone() const noexcept;

private:
    explicit PassJournal(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// A pass that a journal shows was stopped, its steps in the order they were to be taken.
struct StoppedPass {
    JournalledSave save;
    pid_t pid = 0;  // of the process that took the steps, whose temporary names they use
    bool undoing = false;
    std::string_view note;
    std::vector<PassStep> steps;
    std::vector<MadeInside> made_inside;   // sorted by target
    std::unique_ptr<std::string> content;  // the journal's bytes, where the texts lie
};

// The journal at `path`; none when there is none. A journal that cannot be read whole, or that
// names a place outside its save, is an error naming it and, where the caller knows it, the
// save (`save_shown`), with what the player can do.
Result<std::optional<StoppedPass>> read_journal(const std::filesystem::path& path,
                                                std::string_view save_shown = {});

// Removes the journal at `path`, and makes that durable.
Result<void> remove_journal(const std::filesystem::path& path);

}  // namespace vorn
