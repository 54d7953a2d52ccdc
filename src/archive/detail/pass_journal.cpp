#include "archive/detail/pass_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

constexpr std::string_view kMagic = "vorn pull journal 3\n";
// The state is the only thing ever written in place: one aligned word right after the magic.
constexpr off_t kStateOffset = static_cast<off_t>(kMagic.size());
constexpr std::string_view kHeaderEnd = "staged\n";
constexpr std::string_view kEnd = "end\n";
// Far beyond the journal of any save that fits in memory.
constexpr std::size_t kLargestJournal = std::size_t{1} << 30;
constexpr std::size_t kWriteBuffer = std::size_t{64} << 10;
constexpr std::size_t kNameLength = 64;
// The fewest bytes a record takes: its numbers, its target's length and one byte of target.
constexpr std::size_t kSmallestStep = 10 * sizeof(std::uint64_t) + sizeof(std::uint64_t) + 1;
constexpr std::size_t kSmallestMadeInside = 5 * sizeof(std::uint64_t) + sizeof(std::uint64_t) + 1;
constexpr std::size_t kSmallestFolder = sizeof(std::uint64_t);
// A journal opened and then made anew or removed before its lock was taken is opened again.
constexpr int kLockAttempts = 3;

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

bool is_full_path(std::string_view path) {
    return path.starts_with('/') && path.find('\0') == std::string_view::npos;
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
        if (!bytes_.starts_with(expected)) return false;
        bytes_.remove_prefix(expected.size());
        return true;
    }
    bool number(std::uint64_t& value) {
        if (bytes_.size() < sizeof value) return false;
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
        if (!number(size) || size > bytes_.size()) return false;
        value = bytes_.substr(0, static_cast<std::size_t>(size));
        bytes_.remove_prefix(value.size());
        return true;
    }
    std::size_t left() const { return bytes_.size(); }
    bool at_end() const { return bytes_.empty(); }

private:
    std::string_view bytes_;
};

void write_stamp(JournalWriter& out, const EntryStamp& stamp) {
    out.put_number(stamp.inode);
    out.put_number(static_cast<std::uint64_t>(stamp.size));
    out.put_number(static_cast<std::uint64_t>(stamp.modified_ns));
}

bool read_stamp(JournalReader& in, EntryStamp& stamp) {
    return in.number_as(stamp.inode) && in.number_as(stamp.size) && in.number_as(stamp.modified_ns);
}

void write_step(JournalWriter& out, const PassStep& step) {
    out.put_number(static_cast<std::uint64_t>(step.kind));
    out.put_number(step.temporary);
    out.put_number(step.aside);
    write_stamp(out, step.old);
    out.put_number(step.old_is_folder ? 1 : 0);
    write_stamp(out, step.made);
    out.put_text(step.target);
}

bool read_step(JournalReader& in, PassStep& step) {
    std::uint64_t kind = 0;
    std::uint64_t old_is_folder = 0;
    if (!in.number(kind) || kind > static_cast<std::uint64_t>(PassStepKind::NewFile)) return false;
    step.kind = static_cast<PassStepKind>(kind);
    if (!in.number(step.temporary) || !in.number(step.aside) || !read_stamp(in, step.old) ||
        !in.number(old_is_folder) || old_is_folder > 1) {
        return false;
    }
    step.old_is_folder = old_is_folder == 1;
    return read_stamp(in, step.made) && in.text(step.target) && is_place_below_save(step.target);
}

void write_made_inside(JournalWriter& out, const MadeInside& entry) {
    out.put_number(entry.is_folder ? 1 : 0);
    out.put_number(entry.temporary);
    write_stamp(out, entry.made);
    out.put_text(entry.target);
}

bool read_made_inside(JournalReader& in, MadeInside& entry) {
    std::uint64_t is_folder = 0;
    if (!in.number(is_folder) || is_folder > 1) return false;
    entry.is_folder = is_folder == 1;
    return in.number(entry.temporary) && read_stamp(in, entry.made) && in.text(entry.target) &&
           is_place_below_save(entry.target);
}

bool read_folder(JournalReader& in, std::string_view& folder) {
    return in.text(folder) && (folder.empty() || is_place_below_save(folder));
}

// A count of records and the records: a damaged count cannot ask for more room than the bytes
// left could hold, each record taking at least `smallest` of them.
template <class T>
bool read_records(JournalReader& in, std::vector<T>& out, std::size_t smallest,
                  bool (*read_one)(JournalReader&, T&)) {
    std::uint64_t count = 0;
    if (!in.number(count)) return false;
    out.reserve(std::min<std::uint64_t>(count, in.left() / smallest));
    for (std::uint64_t i = 0; i < count; ++i) {
        T record{};
        if (!read_one(in, record)) return false;
        out.push_back(record);
    }
    return true;
}

Result<void> flush_folder_of(const fs::path& path) {
    return sys::fsync_directory(AT_FDCWD, path.parent_path().native());
}

Result<void> write_state(int fd, PassState state) {
    const auto word = static_cast<std::uint64_t>(state);
    char bytes[sizeof word];
    std::memcpy(bytes, &word, sizeof bytes);
    return sys::pwrite_all(fd, std::string_view(bytes, sizeof bytes), kStateOffset);
}

// What the start of a journal shows, up to the end of what was written before staging.
enum class Start : std::uint8_t { Whole, Torn, Damaged };

Start read_start(JournalReader& in, StoppedPass& pass) {
    if (!in.take(kMagic)) return Start::Torn;
    std::uint64_t state = 0;
    if (!in.number(state)) return Start::Torn;
    if (state > static_cast<std::uint64_t>(PassState::Undoing)) return Start::Damaged;
    pass.state = static_cast<PassState>(state);
    std::string_view key;
    std::string_view save;
    std::string_view named;
    const bool read = in.number_as(pass.pid) && pass.pid > 0 && in.text(key) && in.text(save) &&
                      is_full_path(save) && in.text(named) && !named.empty() &&
                      named.find('\0') == std::string_view::npos &&
                      in.number_as(pass.save.device) && in.number_as(pass.save.inode) &&
                      in.text(pass.note) &&
                      read_records(in, pass.staging_folders, kSmallestFolder, &read_folder) &&
                      in.take(kHeaderEnd);
    // Written whole before the state first changes: a start that ends early is one that was
    // being written when the pass was stopped.
    if (!read) return pass.state == PassState::Staging ? Start::Torn : Start::Damaged;
    pass.save.key = std::string(key);
    pass.save.path = std::string(save);
    pass.save.named_path = std::string(named);
    return Start::Whole;
}

// A journal whose start is torn, from before the pass made anything.
bool is_torn_start(std::string_view content) {
    if (content.size() < kMagic.size()) return kMagic.starts_with(content);
    return content.starts_with(kMagic);
}

enum class Depth : bool { Start, Whole };

Result<StoppedPass> parse(std::unique_ptr<std::string> content, const fs::path& path,
                          std::string_view save_shown, Depth depth) {
    StoppedPass pass;
    pass.content = std::move(content);
    JournalReader in(*pass.content);
    switch (read_start(in, pass)) {
        case Start::Whole:
            break;
        case Start::Torn:
            if (!is_torn_start(*pass.content)) return fail(damaged(path, save_shown));
            pass.state = PassState::Staging;
            pass.torn = true;
            return pass;
        case Start::Damaged:
            return fail(damaged(path, save_shown));
    }
    // While staging, whatever follows is steps being written when the pass was stopped.
    if (pass.state == PassState::Staging || depth == Depth::Start) return pass;
    const bool read = read_records(in, pass.steps, kSmallestStep, &read_step) &&
                      read_records(in, pass.made_inside, kSmallestMadeInside, &read_made_inside) &&
                      in.take(kEnd) && in.at_end();
    if (!read) return fail(damaged(path, save_shown));
    std::sort(pass.made_inside.begin(), pass.made_inside.end(),
              [](const MadeInside& a, const MadeInside& b) { return a.target < b.target; });
    return pass;
}

Result<std::optional<StoppedPass>> read_at(const fs::path& path, std::string_view save_shown,
                                           Depth depth) {
    auto content = read_regular_file(path, kLargestJournal);
    if (!content) return fail(journal_error("read", path, content.error()));
    if (!*content) return std::optional<StoppedPass>();
    auto pass = parse(std::make_unique<std::string>(std::move(**content)), path, save_shown, depth);
    if (!pass) return fail(pass.error());
    return std::optional<StoppedPass>(std::move(*pass));
}

// A journal file opened and locked: by this process, held by another (or by another open of
// it in this one), or not there.
struct Locked {
    enum class Outcome : std::uint8_t { Ours, Held, Gone } outcome = Outcome::Gone;
    UniqueFd fd;
};

Result<Locked> open_locked(const fs::path& path, int create) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        auto opened = sys::open(path, O_RDWR | O_CLOEXEC | create, 0600);
        if (!opened && opened.error().os_code() == ENOENT) return Locked{};
        if (!opened) return fail(opened.error());
        if (auto locked = sys::flock(opened->get(), LOCK_EX | LOCK_NB); !locked) {
            if (locked.error().os_code() != EWOULDBLOCK) return fail(locked.error());
            return Locked{Locked::Outcome::Held, {}};
        }
        // Whoever held it before may have removed it, or another put a new one in its place,
        // between the open and the lock: only the file at the path counts.
        auto held = sys::fstat(opened->get());
        if (!held) return fail(held.error());
        auto now = sys::lstat_if_any(path);
        if (!now) return fail(now.error());
        if (*now && (*now)->st_dev == held->st_dev && (*now)->st_ino == held->st_ino) {
            return Locked{Locked::Outcome::Ours, std::move(*opened)};
        }
        if (!*now && create == 0) return Locked{};
    }
    return Locked{Locked::Outcome::Held, {}};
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

Result<PassJournal> PassJournal::begin(const fs::path& folder, const JournalledSave& save,
                                       std::string_view note,
                                       std::span<const std::string_view> staging_folders) {
    const fs::path path = journal_path(folder, save.key);
    if (auto made = sys::create_directories(folder); !made) {
        return fail(journal_error("write", path, made.error()));
    }
    auto locked = open_locked(path, O_CREAT);
    if (!locked) return fail(journal_error("write", path, locked.error()));
    if (locked->outcome != Locked::Outcome::Ours) {
        return fail(AppError::io_message("another pull of " + utf8::lossy(save.path) +
                                         " is running; sync again once it has finished"));
    }
    UniqueFd fd = std::move(locked->fd);
    auto status = sys::fstat(fd.get());
    if (!status) return fail(journal_error("write", path, status.error()));
    // Only a kill right after it was made leaves one empty; anything more is a stopped pass's.
    if (status->st_size != 0) {
        return fail(AppError::io_message("a stopped pull of " + utf8::lossy(save.path) +
                                         " waits in the pull's journal " +
                                         utf8::lossy(path.native()) + "; sync again"));
    }
    Result<void> written;
    // Memory may run out while it is written: nothing of it stays then either.
    try {
        JournalWriter out(fd.get());
        out.put(kMagic);
        out.put_number(static_cast<std::uint64_t>(PassState::Staging));
        out.put_number(static_cast<std::uint64_t>(::getpid()));
        out.put_text(save.key);
        out.put_text(save.path);
        out.put_text(save.named_path);
        out.put_number(save.device);
        out.put_number(save.inode);
        out.put_text(note);
        out.put_number(staging_folders.size());
        for (const std::string_view staging_folder : staging_folders)
            out.put_text(staging_folder);
        out.put(kHeaderEnd);
        written = out.finish();
        if (written) written = sys::fdatasync(fd.get());
        if (written) written = flush_folder_of(path);
    } catch (...) {
        (void)sys::unlink(path);
        throw;
    }
    if (!written) {
        (void)sys::unlink(path);
        return fail(journal_error("write", path, written.error()));
    }
    return PassJournal(path, std::move(fd));
}

Result<PassJournal::Claim> PassJournal::claim(const fs::path& path) {
    auto locked = open_locked(path, 0);
    if (!locked) return fail(journal_error("read", path, locked.error()));
    Claim claim;
    claim.held = locked->outcome == Locked::Outcome::Held;
    if (locked->outcome == Locked::Outcome::Ours) {
        claim.journal.emplace(PassJournal(path, std::move(locked->fd)));
    }
    return claim;
}

Result<void> PassJournal::write_steps(std::span<const PassStep> steps,
                                      std::span<const MadeInside> made_inside,
                                      std::optional<dev_t> flushed_whole) {
    const auto status = sys::fstat(fd_.get());
    const bool flushed_later = flushed_whole && status && status->st_dev == *flushed_whole;
    JournalWriter out(fd_.get());
    out.put_number(steps.size());
    for (const PassStep& step : steps)
        write_step(out, step);
    out.put_number(made_inside.size());
    for (const MadeInside& entry : made_inside)
        write_made_inside(out, entry);
    out.put(kEnd);
    auto written = out.finish();
    // The steps are on disk before the journal says they may be taken.
    if (written) written = sys::fdatasync(fd_.get());
    if (written) written = write_state(fd_.get(), PassState::InProgress);
    if (written && !flushed_later) written = sys::fdatasync(fd_.get());
    if (!written) return fail(journal_error("write", path_, written.error()));
    return {};
}

Result<void> PassJournal::mark(PassState state) {
    auto marked = write_state(fd_.get(), state);
    if (marked) marked = sys::fdatasync(fd_.get());
    if (!marked) return fail(journal_error("mark", path_, marked.error()));
    return {};
}

Result<StoppedPass> PassJournal::read(std::string_view save_shown) const {
    auto pass = read_at(path_, save_shown, Depth::Whole);
    if (!pass) return fail(pass.error());
    // Its lock is held: it cannot have gone.
    if (!*pass) return fail(journal_error("read", path_, AppError::io_errno(ENOENT)));
    return std::move(**pass);
}

Result<void> PassJournal::remove() {
    if (auto removed = sys::unlink(path_); !removed && removed.error().os_code() != ENOENT) {
        return fail(journal_error("remove", path_, removed.error()));
    }
    if (auto flushed = flush_folder_of(path_); !flushed) {
        return fail(journal_error("remove", path_, flushed.error()));
    }
    fd_.reset();
    return {};
}

bool PassJournal::is_gone() const noexcept {
    struct stat info {};
    return ::lstat(path_.c_str(), &info) != 0 && errno == ENOENT;
}

Result<std::vector<std::string>> journal_names(const fs::path& folder) {
    std::vector<std::string> names;
    auto listing = sys::DirectoryListing::open(folder);
    if (!listing && listing.error().os_code() == ENOENT) return names;
    if (!listing) return fail(listing.error());
    for (;;) {
        auto entry = listing->next();
        if (!entry) return fail(entry.error());
        if (*entry == nullptr) return names;
        if (is_journal_name((*entry)->d_name)) names.emplace_back((*entry)->d_name);
    }
}

Result<std::vector<FoundJournal>> find_journals(const fs::path& folder) {
    auto names = journal_names(folder);
    if (!names) return fail(names.error());
    std::vector<FoundJournal> found;
    for (const std::string& name : *names) {
        const fs::path path = folder / name;
        auto pass = read_at(path, {}, Depth::Start);
        // Gone since it was listed, unreadable, or only being started: nothing to go by.
        if (!pass || !*pass || (*pass)->torn) continue;
        found.push_back({path, (*pass)->pid, std::move((*pass)->save)});
    }
    return found;
}

}  // namespace vorn
