#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/detail/pass_steps.hpp"
#include "error/app_error.hpp"

namespace vorn {

// The journal of one pass over a save: every step it is about to take, on disk before the first
// and gone once the pass has ended or been undone, so that the next sync of the save can undo a
// pass that a kill or a power cut stopped. One file per save in the journal folder, named by the
// hash of the save's real path; any byte but NUL may be in a path, so the format is binary and
// length-prefixed, read in one go.

std::filesystem::path journal_path(const std::filesystem::path& folder, std::string_view save);

class PassJournal {
public:
    // Writes the journal whole under another name, flushes it and then puts it in place. On the
    // file system `flushed_whole` names, which the caller flushes whole before the first step,
    // it is not flushed on its own.
    static Result<PassJournal> write(const std::filesystem::path& folder, std::string_view save,
                                     const std::vector<PassStep>& steps,
                                     std::optional<dev_t> flushed_whole);
    PassJournal(PassJournal&&) = default;
    PassJournal& operator=(PassJournal&&) = default;

    // The pass is over: the journal goes, and that is on disk before anything else happens.
    Result<void> remove();

private:
    explicit PassJournal(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// A pass that a journal shows was stopped, its steps in the order they were to be taken.
struct StoppedPass {
    std::string save;  // the real path of the save
    pid_t pid = 0;     // of the process that took the steps, whose temporary names they use
    std::vector<PassStep> steps;
    std::unique_ptr<std::string> content;  // the journal's bytes, where the steps' targets lie
};

// The journal at `path`; none when there is none. A journal that cannot be read whole is an
// error naming it.
Result<std::optional<StoppedPass>> read_journal(const std::filesystem::path& path);

// Removes the journal at `path`, and makes that durable.
Result<void> remove_journal(const std::filesystem::path& path);

}  // namespace vorn
