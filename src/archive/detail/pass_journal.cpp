#include "archive/detail/pass_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

constexpr std::string_view kMagic = "vorn pull journal 2\n";
constexpr std::string_view kEnd = "end\n";
// Where the journal says whether its pass is being undone, right after the magic, so that one
// write in place can say it.
constexpr off_t kStateOffset = static_cast<off_t>(kMagic.size());
constexpr std::uint64_t kInProgress = 0;
constexpr std::uint64_t kUndoing = 1;
// Far beyond the journal of any save that fits in memory.
constexpr std::size_t kLargestJournal = std::size_t{1} << 30;
constexpr std::size_t kWriteBuffer = std::size_t{64} << 10;
constexpr std::size_t kNameLength = 64;

AppError journal_error(std::string_view what, const fs::path& path, const AppError& reason) {
    return AppError::io_message("could not " + std::string(what) + " the pull's journal " +
                                utf8::lossy(path.native()) + ": " + reason.call_failure());
}

// A journal that cannot be trusted leaves the player to decide: the save is as the pull left
// it, perhaps part old and part new, with the old files beside it under the temporary names.
AppError damaged(const fs::path& path, std::string_view save_shown) {
    const std::string save = save_shown.empty() ? "its save" : std::string(save_shown);
    return AppError::io_message(
        "the pull's journal " + utf8::lossy(path.native()) + " is damaged, so the pull it " +
        "records cannot be undone: " + save + " may hold parts of two versions, with the old " +
        "files under hidden names of the form .vorn-N-N.tmp beside the new ones; keep what " +
        "you want of them, then delete the journal to sync this save again");
}

// A place below the save, as the pass names it: nothing that could lead above or beside it.
bool is_place_below_save(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view name = path.substr(start, slash - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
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

void write_made(JournalWriter& out, const MadeEntry& made) {
    out.put_number(made.inode);
    out.put_number(static_cast<std::uint64_t>(made.size));
    out.put_number(static_cast<std::uint64_t>(made.modified_ns));
}

bool read_made(JournalReader& in, MadeEntry& made) {
    return in.number_as(made.inode) && in.number_as(made.size) && in.number_as(made.modified_ns);
}

void write_step(JournalWriter& out, const PassStep& step) {
    out.put_number(static_cast<std::uint64_t>(step.kind));
    out.put_number(step.temporary);
    out.put_number(step.aside);
    out.put_number(step.old_inode);
    write_made(out, step.made);
    out.put_text(step.target);
}

bool read_step(JournalReader& in, PassStep& step) {
    std::uint64_t kind = 0;
    if (!in.number(kind) || kind > static_cast<std::uint64_t>(PassStepKind::NewFile)) return false;
    step.kind = static_cast<PassStepKind>(kind);
    return in.number(step.temporary) && in.number(step.aside) && in.number_as(step.old_inode) &&
           read_made(in, step.made) && in.text(step.target) && is_place_below_save(step.target);
}

void write_made_inside(JournalWriter& out, const MadeInside& entry) {
    out.put_number(entry.is_folder ? 1 : 0);
    out.put_number(entry.temporary);
    write_made(out, entry.made);
    out.put_text(entry.target);
}

bool read_made_inside(JournalReader& in, MadeInside& entry) {
    std::uint64_t is_folder = 0;
    if (!in.number(is_folder) || is_folder > 1) return false;
    entry.is_folder = is_folder == 1;
    return in.number(entry.temporary) && read_made(in, entry.made) && in.text(entry.target) &&
           is_place_below_save(entry.target);
}

// A count of records, each more than 8 bytes long, and the records: a damaged count cannot ask
// for more room than the journal's bytes could fill.
template <class T>
bool read_records(JournalReader& in, std::vector<T>& out, std::size_t journal_bytes,
                  bool (*read_one)(JournalReader&, T&)) {
    std::uint64_t count = 0;
    if (!in.number(count)) return false;
    out.reserve(std::min<std::uint64_t>(count, journal_bytes / 8));
    for (std::uint64_t i = 0; i < count; ++i) {
        T record;
        if (!read_one(in, record)) return false;
        out.push_back(record);
    }
    return true;
}

Result<void> flush_parent(const fs::path& path) {
    return sys::fsync_directory(AT_FDCWD, path.parent_path().native());
}

}  // namespace

fs::path journal_path(const fs::path& folder, std::string_view key) {
    return folder /
           sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

bool is_journal_name(std::string_view name) {
    return name.size() == kNameLength && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

Result<PassJournal> PassJournal::write(const fs::path& folder, const JournalledSave& save,
                                       std::string_view note, const std::vector<PassStep>& steps,
                                       const std::vector<MadeInside>& made_inside,
                                       std::optional<dev_t> flushed_whole) {
    const fs::path path = journal_path(folder, save.key);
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
    Result<void> written;
    // Memory may run out while it is written: nothing of it stays then either.
    try {
        JournalWriter out(fd.get());
        out.put(kMagic);
        out.put_number(kInProgress);
        out.put_number(static_cast<std::uint64_t>(::getpid()));
        out.put_text(save.key);
        out.put_text(save.path);
        out.put_text(note);
        out.put_number(steps.size());
        for (const PassStep& step : steps)
            write_step(out, step);
        out.put_number(made_inside.size());
        for (const MadeInside& entry : made_inside)
            write_made_inside(out, entry);
        out.put(kEnd);
        written = out.finish();
        if (written && !flushed_later) written = sys::fdatasync(fd.get());
        if (written) written = sys::close(fd, partial);
        if (written) written = sys::rename(partial, path);
        if (written && !flushed_later) written = flush_parent(path);
    } catch (...) {
        (void)sys::unlink(partial);
        throw;
    }
    if (!written) {
        (void)sys::unlink(partial);
        return fail(journal_error("write", path, written.error()));
    }
    return PassJournal(path);
}

Result<void> PassJournal::mark_undoing() {
    auto fd = sys::open(path_, O_WRONLY | O_CLOEXEC);
    if (!fd) return fail(journal_error("mark", path_, fd.error()));
    char state[sizeof kUndoing];
    std::memcpy(state, &kUndoing, sizeof state);
    auto marked = sys::pwrite_all(fd->get(), std::string_view(state, sizeof state), kStateOffset);
    if (marked) marked = sys::fdatasync(fd->get());
    if (marked) marked = sys::close(*fd, path_);
    if (!marked) return fail(journal_error("mark", path_, marked.error()));
    return {};
}

Result<void> PassJournal::remove() {
    return remove_journal(path_);
}

bool PassJournal::is_gone() const noexcept {
    struct stat info {};
    return ::lstat(path_.c_str(), &info) != 0 && errno == ENOENT;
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

Result<std::optional<StoppedPass>> read_journal(const fs::path& path, std::string_view save_shown) {
    auto content = read_regular_file(path, kLargestJournal);
    if (!content) return fail(journal_error("read", path, content.error()));
    if (!*content) return std::optional<StoppedPass>();
    StoppedPass stopped;
    stopped.content = std::make_unique<std::string>(std::move(**content));
    const std::size_t size = stopped.content->size();
    JournalReader in(*stopped.content);
    std::uint64_t state = 0;
    std::string_view key;
    std::string_view save;
    const bool read = in.take(kMagic) && in.number(state) && state <= kUndoing &&
                      in.number_as(stopped.pid) && stopped.pid > 0 && in.text(key) &&
                      in.text(save) && save.starts_with('/') &&
                      save.find('\0') == std::string_view::npos && in.text(stopped.note) &&
                      read_records(in, stopped.steps, size, &read_step) &&
                      read_records(in, stopped.made_inside, size, &read_made_inside) &&
                      in.take(kEnd) && in.at_end();
    if (!read) return fail(damaged(path, save_shown));
    stopped.undoing = state == kUndoing;
    stopped.save.key = std::string(key);
    stopped.save.path = std::string(save);
    std::sort(stopped.made_inside.begin(), stopped.made_inside.end(),
              [](const MadeInside& a, const MadeInside& b) { return a.target < b.target; });
    return std::optional<StoppedPass>(std::move(stopped));
}

}  // namespace vorn
