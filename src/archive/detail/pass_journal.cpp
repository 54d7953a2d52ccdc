#include "archive/detail/pass_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "archive/content_hash.hpp"
#include "platform/regular_file.hpp"
#include "platform/system_calls.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "vorn pull journal 1\n";
constexpr std::string_view kEnd = "end\n";
// Far beyond the journal of any save that fits in memory.
constexpr std::size_t kLargestJournal = std::size_t{1} << 30;
constexpr std::size_t kWriteBuffer = std::size_t{64} << 10;

AppError journal_error(std::string_view what, const fs::path& path, const AppError& reason) {
    return AppError::io_message("could not " + std::string(what) + " the pull's journal " +
                                utf8::lossy(path.native()) + ": " + reason.call_failure());
}

// Writes through a small buffer, so that a journal of many steps is never held whole.
class JournalWriter {
public:
    explicit JournalWriter(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }

    void put(std::string_view bytes) {
        if (!error_ && buffer_.size() + bytes.size() > kWriteBuffer) flush();
        buffer_.append(bytes);
    }
    void put_number(std::uint64_t value) {
        char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        put(std::string_view(bytes, sizeof bytes));
    }
    void put_text(std::string_view text) {
        put_number(text.size());
        put(text);
    }
    Result<void> finish() {
        flush();
        if (error_) return fail(*error_);
        return {};
    }

private:
    void flush() {
        if (error_) return;
        if (auto written = sys::write_all(fd_, buffer_); !written) error_ = written.error();
        buffer_.clear();
    }

    int fd_;
    std::string buffer_;
    std::optional<AppError> error_;
};

// Reads what JournalWriter wrote; every read fails once the bytes run out.
class JournalReader {
public:
    explicit JournalReader(std::string_view bytes) : bytes_(bytes) {}

    bool take(std::string_view expected) {
        if (!bytes_.starts_with(expected)) return failed();
        bytes_.remove_prefix(expected.size());
        return true;
    }
    bool number(std::uint64_t& value) {
        if (bytes_.size() < sizeof value) return failed();
        std::memcpy(&value, bytes_.data(), sizeof value);
        bytes_.remove_prefix(sizeof value);
        return true;
    }
    template <class T>
    bool number_as(T& value) {
        std::uint64_t raw = 0;
        if (!number(raw)) return false;
        value = static_cast<T>(raw);
        return true;
    }
    bool text(std::string_view& value) {
        std::uint64_t size = 0;
        if (!number(size) || size > bytes_.size()) return failed();
        value = bytes_.substr(0, static_cast<std::size_t>(size));
        bytes_.remove_prefix(value.size());
        return true;
    }
    bool at_end() const { return bytes_.empty() && ok_; }
    bool ok() const { return ok_; }

private:
    bool failed() {
        ok_ = false;
        return false;
    }

    std::string_view bytes_;
    bool ok_ = true;
};

void write_step(JournalWriter& out, const PassStep& step) {
    out.put_number(static_cast<std::uint64_t>(step.kind));
    out.put_number(step.temporary);
    out.put_number(step.aside);
    out.put_number(step.old_inode);
    out.put_number(step.made.inode);
    out.put_number(static_cast<std::uint64_t>(step.made.size));
    out.put_number(static_cast<std::uint64_t>(step.made.modified_ns));
    out.put_text(step.target);
}

bool read_step(JournalReader& in, PassStep& step) {
    std::uint64_t kind = 0;
    if (!in.number(kind) || kind > static_cast<std::uint64_t>(PassStepKind::NewFile)) return false;
    step.kind = static_cast<PassStepKind>(kind);
    return in.number(step.temporary) && in.number(step.aside) && in.number_as(step.old_inode) &&
           in.number_as(step.made.inode) && in.number_as(step.made.size) &&
           in.number_as(step.made.modified_ns) && in.text(step.target);
}

Result<void> flush_parent(const fs::path& path) {
    return sys::fsync_directory(AT_FDCWD, path.parent_path().native());
}

}  // namespace

fs::path journal_path(const fs::path& folder, std::string_view save) {
    return folder /
           sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(save.data()), save.size()));
}

Result<PassJournal> PassJournal::write(const fs::path& folder, std::string_view save,
                                       const std::vector<PassStep>& steps,
                                       std::optional<dev_t> flushed_whole) {
    const fs::path path = journal_path(folder, save);
    if (auto made = sys::create_directories(folder); !made) {
        return fail(journal_error("write", path, made.error()));
    }
    const auto folder_status = sys::stat(folder);
    const bool flushed_later =
        flushed_whole && folder_status && folder_status->st_dev == *flushed_whole;
    // Under another name until it is whole and on disk: a journal in place is always whole.
    fs::path partial = path;
    partial += ".new";
    auto opened = sys::open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!opened) return fail(journal_error("write", path, opened.error()));
    UniqueFd fd = std::move(*opened);
    JournalWriter out(fd.get());
    out.put(kMagic);
    out.put_number(static_cast<std::uint64_t>(::getpid()));
    out.put_text(save);
    out.put_number(steps.size());
    for (const PassStep& step : steps)
        write_step(out, step);
    out.put(kEnd);
    auto written = out.finish();
    if (written && !flushed_later) written = sys::fdatasync(fd.get());
    if (written) written = sys::close(fd, partial);
    if (written) written = sys::rename(partial, path);
    if (written && !flushed_later) written = flush_parent(path);
    if (!written) {
        (void)sys::unlink(partial);
        return fail(journal_error("write", path, written.error()));
    }
    return PassJournal(path);
}

Result<void> PassJournal::remove() {
    return remove_journal(path_);
}

Result<void> remove_journal(const fs::path& path) {
    if (auto removed = sys::unlink(path); !removed && removed.error().os_code() != ENOENT) {
        return fail(journal_error("remove", path, removed.error()));
    }
    if (auto flushed = flush_parent(path); !flushed) {
        return fail(journal_error("remove", path, flushed.error()));
    }
    return {};
}

Result<std::optional<StoppedPass>> read_journal(const fs::path& path) {
    auto content = read_regular_file(path, kLargestJournal);
    if (!content) return fail(journal_error("read", path, content.error()));
    if (!*content) return std::optional<StoppedPass>();
    StoppedPass stopped;
    stopped.content = std::make_unique<std::string>(std::move(**content));
    JournalReader in(*stopped.content);
    std::string_view save;
    std::uint64_t count = 0;
    if (in.take(kMagic) && in.number_as(stopped.pid) && in.text(save) && in.number(count)) {
        stopped.save = std::string(save);
        // Each step takes more than its count's bytes, so a damaged count cannot ask for much.
        stopped.steps.reserve(std::min<std::uint64_t>(count, stopped.content->size() / 8));
        for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
            PassStep step;
            if (read_step(in, step)) stopped.steps.push_back(step);
        }
        in.take(kEnd);
    }
    if (!in.at_end()) {
        return fail(journal_error("read", path, AppError::io_message("it is damaged")));
    }
    return std::optional<StoppedPass>(std::move(stopped));
}

}  // namespace vorn
