#pragma once

#include <string>

#include "error/app_error.hpp"

namespace vorn {

// The renames and flushes by which a change to a folder is made undoable and durable. Paths are
// relative to `directory_fd` (or absolute). A failure is the system's Io error, its os_code()
// the errno.

// Whether the error says that the kernel or the file system lacks the rename asked for, so that
// a slower route has to be taken.
bool is_unsupported(const AppError& error);

// Swaps the entries at `a` and `b` in one step (renameat2 RENAME_EXCHANGE).
Result<void> rename_exchange(int directory_fd, const std::string& a, const std::string& b);

// Moves `from` to `to` only while nothing is at `to`, in one step (RENAME_NOREPLACE); EEXIST
// when something is.
Result<void> rename_no_replace(int directory_fd, const std::string& from, const std::string& to);

// Moves `from` to `to`, replacing what is there (rename(2)).
Result<void> rename_over(int directory_fd, const std::string& from, const std::string& to);

// The folder's entries (made, renamed or removed in it) are on disk.
Result<void> flush_folder(int directory_fd, const std::string& folder);

// The file's data is on disk.
Result<void> flush_file_data(int fd);

// Everything written to the file system that holds `fd` is on disk, other programs' writes too.
Result<void> flush_file_system(int fd);

}  // namespace vorn
