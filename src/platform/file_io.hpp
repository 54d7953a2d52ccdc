#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {

// Whether opening follows a link that is the path's last name.
enum class LastLink : bool { Followed, Refused };

// Every file the program reads, directories aside, is opened here, and opening never waits: a
// FIFO in a file's place would otherwise hold the caller until some writer appears. What was
// opened may be any kind of file; the caller looks at it and decides. A relative `path` starts
// at `directory_fd` when one is given.
Result<UniqueFd> open_for_reading(const std::filesystem::path& path,
                                  LastLink last_link = LastLink::Followed,
                                  int directory_fd = AT_FDCWD);

// fstat(2).
Result<struct stat> status_of(int fd);

// read(2), retried when interrupted; 0 at the end of the file.
Result<std::size_t> read_some(int fd, std::span<std::byte> into);

// write(2) until every byte is written, retried when interrupted.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace vorn
