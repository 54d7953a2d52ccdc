#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/unique_fd.hpp"

namespace vorn {
namespace {

constexpr int kNameAttempts = 16;

// Letters and digits only, so the name needs no quoting anywhere.
Result<std::string> random_name_part() {
    constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, 10> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        return fail(AppError::io_errno(errno));
    }
    std::string part;
    for (const unsigned char byte : random)
        part.push_back(kLetters[byte % kLetters.size()]);
    return part;
}

// A temporary file that is removed again unless it was renamed into place.
struct TemporaryFile {
    std::filesystem::path path;
    UniqueFd fd;
    bool kept = false;

    TemporaryFile() = default;
    TemporaryFile(TemporaryFile&& other) noexcept
        : path(std::move(other.path)),
          fd(std::move(other.fd)),
          kept(std::exchange(other.kept, true)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (!kept && !path.empty()) ::unlink(path.c_str());
    }
};

// Exclusive creation: a name another writer holds is never opened, only another one tried.
Result<TemporaryFile> create_temporary_beside(const std::filesystem::path& target,
                                              FileAccess access) {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    const std::string stem = target.stem().string();
    const std::string extension = target.extension().string();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto random = random_name_part();
        if (!random) return fail(random.error());
        TemporaryFile file;
        file.path = target.parent_path() / (stem + "." + *random + extension + ".tmp");
        file.fd =
            UniqueFd(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (file.fd.get() >= 0) return file;
        const int error = errno;
        file.path.clear();
        if (error != EEXIST) return fail(AppError::io_errno(error));
    }
    return fail(AppError::io_errno(EEXIST));
}

void flush_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::io_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(AppError::io_errno(errno));
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::io_errno(errno));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(content));
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          FileAccess access) {
    auto temporary = create_temporary_beside(target, access);
    if (!temporary) return fail(temporary.error());
    if (auto written = write_all(temporary->fd.get(), bytes); !written) return written;
    // Without this a crash soon after the rename can leave the new name on empty content.
    if (::fsync(temporary->fd.get()) != 0) return fail(AppError::io_errno(errno));
    if (temporary->fd.close() != 0) return fail(AppError::io_errno(errno));
    if (std::rename(temporary->path.c_str(), target.c_str()) != 0) {
        return fail(AppError::io_errno(errno));
    }
    temporary->kept = true;
    // Only durability is left to gain here: the new file is in place, and reporting a failure
    // now would make the caller believe the old one still is.
    flush_directory(target.parent_path());
    return {};
}

}  // namespace vorn
