/*
 * Reads regular files into memory under a size limit. Opening settles what the file is and notes
 * its size, read_up_to loops until the end or the limit, and read_all uses it to detect a file
 * that is too large. Reading moves the descriptor's offset, so a second read on the same object
 * goes on where the first stopped.
 */
#include "platform/regular_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>

#include "platform/system_calls.hpp"

namespace vorn {
namespace {

AppError not_regular(const std::filesystem::path& path) {
    return AppError::io_message(path.string() + ": not a regular file");
}

}  // namespace

Result<std::optional<RegularFile>> RegularFile::open(const std::filesystem::path& path) {
    auto fd = sys::open(path, sys::kForReading);
    if (!fd) {
        if (fd.error().os_code() == ENOENT) return std::optional<RegularFile>();
        // A socket cannot be opened at all; say what it is rather than the system's riddle.
        if (auto status = sys::stat(path); status && !S_ISREG(status->st_mode)) {
            return fail(not_regular(path));
        }
        return fail(fd.error());
    }
    auto status = sys::fstat(fd->get());
    if (!status) return fail(status.error());
    // Asked of the descriptor rather than the path, so the file checked is the one that will be
    // read, even if the path has been given to another file since.
    if (!S_ISREG(status->st_mode)) return fail(not_regular(path));
    return std::optional<RegularFile>(
        RegularFile(std::move(*fd), path, static_cast<std::uint64_t>(status->st_size)));
}

Result<std::string> RegularFile::read_up_to(std::size_t limit) {
    std::string content;
    content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, size_)));
    std::size_t filled = 0;
    // The size is only a first guess, and a read into no room returns 0, which would pass for the
    // end. With a limit of 10000 and a size of 100, the first full read brings 100 bytes, the
    // buffer grows by min(9900, 8192) to 8292, and a read of 0 then ends the loop.
    for (;;) {
        if (filled == content.size()) {
            if (filled == limit) break;
            // Room to see the end, or for what a file gained since it was opened.
            content.resize(filled + std::min(limit - filled, std::max<std::size_t>(filled, 8192)));
        }
        auto got = sys::read(fd_.get(), std::as_writable_bytes(std::span(content).subspan(filled)));
        if (!got) return fail(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    content.resize(filled);
    return content;
}

Result<std::string> RegularFile::read_all(std::size_t max_bytes) {
    // One byte more than allowed shows a file larger than that.
    auto content = read_up_to(max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes);
    if (!content) return fail(content.error());
    if (content->size() > max_bytes) {
        return fail(AppError::io_message(path_.string() + ": larger than " +
                                         std::to_string(max_bytes) + " bytes"));
    }
    return content;
}

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                     std::size_t max_bytes) {
    auto file = RegularFile::open(path);
    if (!file) return fail(file.error());
    if (!*file) return std::optional<std::string>();
    auto content = (*file)->read_all(max_bytes);
    if (!content) return fail(content.error());
    return std::optional<std::string>(std::move(*content));
}

}  // namespace vorn
