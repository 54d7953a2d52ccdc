// The only file that speaks SQLite.
#include "store/local_store.hpp"

#include <sqlite3.h>

#include <functional>

#include "json/json_writer.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

// The UNIQUE pair in local_files is the conflict target that upsert_local_file names, so the two
// must change together. The UNIQUE path makes a second insert of the same folder fail.
// AUTOINCREMENT keeps the id of a deleted row from being given out again.
constexpr const char* kSchemaScript = R"sql(
CREATE TABLE tracked_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    label TEXT NOT NULL,
    platform TEXT NOT NULL,
    added_at_epoch_ms INTEGER NOT NULL
);
CREATE TABLE local_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    folder_id INTEGER NOT NULL REFERENCES tracked_folders(id) ON DELETE CASCADE,
    title_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    last_content_hash TEXT,
    last_synced_at_epoch_ms INTEGER,
    slot_id INTEGER,
    game_id INTEGER,
    game_title TEXT,
    match_source TEXT,
    last_known_slot_head_version_id INTEGER,
    UNIQUE(folder_id, title_id)
);
)sql";

// Index i holds the script that brings version i to version i + 1.
constexpr const char* kMigrations[] = {kSchemaScript};
// A script added without raising kSchemaVersion, or the reverse, does not compile; otherwise
// migrate_locked would leave a script out or read past the end of the array.
static_assert(std::size(kMigrations) == LocalStore::kSchemaVersion);

using DbHandle = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// SQLite keeps only the message of the latest call on a connection, so this must come before any
// further call on `db`.
AppError db_error(sqlite3* db) {
    return AppError::db(sqlite3_errmsg(db));
}

// Compiles a single statement; SQL after its first semicolon would be ignored, which is why
// scripts go through exec. The handle finalizes the statement on each way out of the caller, and
// must be gone before the connection closes, because sqlite3_close refuses while statements are
// open.
Result<StatementHandle> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        // After a failed prepare `raw` is null, and finalizing null does nothing, so the message
        // read next is still that of the prepare.
        sqlite3_finalize(raw);
        return fail(db_error(db));
    }
    return StatementHandle(raw, &sqlite3_finalize);
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so `text` may go away before the statement
// runs. An empty string is bound as empty text, not as NULL, and so satisfies a NOT NULL column.
int bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
}

// None is stored as SQL NULL, which read_optional_text turns back into none.
int bind_optional_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
    return text ? bind_text(stmt, index, *text) : sqlite3_bind_null(stmt, index);
}

int bind_optional_int(sqlite3_stmt* stmt, int index, const std::optional<std::int64_t>& value) {
    return value ? sqlite3_bind_int64(stmt, index, *value) : sqlite3_bind_null(stmt, index);
}

// The text is asked for before its size, so that the size is that of the UTF-8 form. SQLite's
// pointer holds only until the next step or finalize, hence the copy. NULL gives an empty string,
// so callers that must tell them apart check the type first.
std::string column_text(sqlite3_stmt* stmt, int index) {
    const auto* text = sqlite3_column_text(stmt, index);
    const int size = sqlite3_column_bytes(stmt, index);
    return text == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// Strict column readers: a value of another storage class is a failure, not a conversion.
bool read_int(sqlite3_stmt* stmt, int index, std::int64_t& out) {
    // A column declared INTEGER can still hold text in SQLite: "abc" stays text there, and
    // sqlite3_column_int64 would turn it into 0.
    if (sqlite3_column_type(stmt, index) != SQLITE_INTEGER) return false;
    out = sqlite3_column_int64(stmt, index);
    return true;
}

bool read_text(sqlite3_stmt* stmt, int index, std::string& out) {
    if (sqlite3_column_type(stmt, index) != SQLITE_TEXT) return false;
    out = column_text(stmt, index);
    return true;
}

// NULL is a valid none, while a value of a wrong type is still a failure. On failure `out` keeps
// what it held.
bool read_optional_int(sqlite3_stmt* stmt, int index, std::optional<std::int64_t>& out) {
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL) {
        out.reset();
        return true;
    }
    std::int64_t value = 0;
    if (!read_int(stmt, index, value)) return false;
    out = value;
    return true;
}

bool read_optional_text(sqlite3_stmt* stmt, int index, std::optional<std::string>& out) {
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL) {
        out.reset();
        return true;
    }
    std::string value;
    if (!read_text(stmt, index, value)) return false;
    out = std::move(value);
    return true;
}

// Runs all statements of a script in turn and stops at the first that fails. What ran before it
// stays done unless the caller has a transaction to roll back.
Result<void> exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db));
    return {};
}

// A new file reads as 0, so it is brought forward the same way as an old one.
Result<int> user_version(sqlite3* db) {
    auto stmt = prepare(db, "PRAGMA user_version");
    if (!stmt) return fail(stmt.error());
    if (sqlite3_step(stmt->get()) != SQLITE_ROW) return fail(db_error(db));
    return sqlite3_column_int(stmt->get(), 0);
}

// Versions from 0 to the current one can be brought forward; a newer one comes from a newer
// build, and a negative one from no build at all.
Result<void> check_known(int version) {
    // With the one script in kMigrations, versions 0 and 1 pass, while -1 and 2 are refused.
    if (version < 0) {
        return fail(AppError::db("unknown database schema version " + std::to_string(version)));
    }
    if (version > LocalStore::kSchemaVersion) {
        return fail(AppError::db("database schema version " + std::to_string(version) +
                                 " is newer than this build supports (" +
                                 std::to_string(LocalStore::kSchemaVersion) + ")"));
    }
    return {};
}

AppError migration_failed(const AppError& error) {
    return AppError::db("migration failed: " + error.detail());
}

// Runs inside the write transaction and ends it with COMMIT, or fails and leaves the rollback
// to the caller.
Result<void> migrate_locked(sqlite3* db) {
    // Read again under the lock: another connection may have migrated the file meanwhile.
    auto version = user_version(db);
    if (!version) return fail(migration_failed(version.error()));
    if (auto known = check_known(*version); !known) return known;
    // From version 0 this runs kMigrations[0] and ends at 1. When another connection got there
    // first, no script runs, the version is not written, and the transaction just commits.
    for (int v = *version; v < LocalStore::kSchemaVersion; ++v) {
        if (auto ok = exec(db, kMigrations[v]); !ok) return fail(migration_failed(ok.error()));
    }
    if (*version != LocalStore::kSchemaVersion) {
        const std::string set_version =
            "PRAGMA user_version = " + std::to_string(LocalStore::kSchemaVersion);
        if (auto ok = exec(db, set_version.c_str()); !ok) return fail(migration_failed(ok.error()));
    }
    if (auto ok = exec(db, "COMMIT"); !ok) return fail(migration_failed(ok.error()));
    return {};
}

// Looks at the version under a read turn first, so that opening a file that is already current
// neither waits for the other readers nor takes SQLite's write lock.
Result<void> migrate(sqlite3* db, DatabaseTurns& turns) {
    // The lambda ends the read turn before the write turn is asked for. Holding both would block
    // forever, since a write waits until no reader is left, this one included.
    Result<int> version = [&] {
        const auto turn = turns.read();
        return user_version(db);
    }();
    if (!version) return fail(version.error());
    if (*version == LocalStore::kSchemaVersion) return {};
    if (auto known = check_known(*version); !known) return known;

    // The write lock is taken before the version is read again, so two first starts on one
    // new file migrate it once.
    const auto turn = turns.write();
    // The turn only orders connections that share `turns`; BEGIN IMMEDIATE also holds off writers
    // in other processes, and waits for them as long as the busy timeout allows.
    if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun)
        return fail(migration_failed(begun.error()));
    if (auto migrated = migrate_locked(db); !migrated) {
        // Neither table nor version may be left half-made.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        // The caller learns why the migration failed; the rollback's own result is not looked at.
        return migrated;
    }
    return {};
}

}  // namespace

// `turns` refers either to the caller's object or to `own_turns` in this same object, so a
// Connection must stay at its address. LocalStore therefore holds it by pointer, and moving a
// store moves only that pointer.
struct LocalStore::Connection {
    explicit Connection(DatabaseTurns* shared) : turns(shared != nullptr ? *shared : own_turns) {}

    DatabaseTurns own_turns;
    DatabaseTurns& turns;
    DbHandle db{nullptr, &sqlite3_close};
    // The database is opened with SQLITE_OPEN_NOMUTEX, so SQLite does not guard the connection
    // itself. Whoever uses `db` holds this mutex, up to reading the error message or the last row
    // id.
    std::mutex mutex;
};

LocalStore::LocalStore(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
// Defaulted here, where Connection is complete, as unique_ptr needs the whole type to destroy it.
// A store that was moved from has no connection, and its methods must not be called.
LocalStore::LocalStore(LocalStore&&) noexcept = default;
LocalStore& LocalStore::operator=(LocalStore&&) noexcept = default;
LocalStore::~LocalStore() = default;

// Without shared turns the store queues only behind itself; against other connections to the file
// it has just SQLite's busy wait.
Result<LocalStore> LocalStore::open(const std::filesystem::path& path) {
    return open_taking_turns(path, nullptr);
}

// The store keeps a reference to `turns`, which must outlive it.
Result<LocalStore> LocalStore::open(const std::filesystem::path& path, DatabaseTurns& turns) {
    return open_taking_turns(path, &turns);
}

Result<LocalStore> LocalStore::open_taking_turns(const std::filesystem::path& path,
                                                 DatabaseTurns* turns) {
    const std::string& native = path.native();
    // c_str() ends at the first zero byte, so a path holding one would open a shorter, different
    // name. SQLite expects the name in UTF-8.
    if (native.find('\0') != std::string::npos || !utf8::is_valid(native)) {
        return fail(AppError::db("database path is not valid UTF-8 text: " + path.string()));
    }
    auto connection = std::make_unique<Connection>(turns);
    sqlite3* raw = nullptr;
    // SQLITE_OPEN_URI makes SQLite read a name that begins with "file:" as a URI and not as a
    // plain path.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(native.c_str(), &raw, flags, nullptr);
    // SQLite may hand out a connection even when opening failed, and that one must be closed too,
    // so the handle takes it before `rc` is looked at.
    connection->db.reset(raw);
    if (rc != SQLITE_OK) {
        // `raw` is null when SQLite could not even allocate the connection; then only the code can
        // be put into words.
        return fail(raw != nullptr ? db_error(raw) : AppError::db(sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(raw, 1);
    // Up to 5000 ms of waiting for a lock held by another connection, well above the 2000 ms a
    // page's statement gets. Set before the migration, whose BEGIN IMMEDIATE may have to wait.
    sqlite3_busy_timeout(raw, 5000);
    // Cascading deletes of a folder's title records depend on this; it is per connection.
    if (auto ok = exec(raw, "PRAGMA foreign_keys = ON"); !ok) return fail(ok.error());
    // Done before a LocalStore exists, so its methods can count on the current schema. On failure
    // the handle closes the connection.
    if (auto ok = migrate(raw, connection->turns); !ok) return fail(ok.error());
    return LocalStore(std::move(connection));
}

// Answers the whole list or an error: one row with a wrong column type fails the call. No folders
// give an empty list, and folders added at the same millisecond come in no promised order.
Result<std::vector<TrackedFolder>> LocalStore::list_folders() {
    std::lock_guard lock(connection_->mutex);
    // The public methods take the mutex first and the turn second, and a new one must keep that
    // order. `stmt` is declared later and so is finalized earlier, which ends SQLite's own read
    // before the turn is given up.
    const auto turn = connection_->turns.read();
    sqlite3* db = connection_->db.get();
    auto stmt = prepare(db,
                        "SELECT id, path, label, platform, added_at_epoch_ms FROM tracked_folders "
                        "ORDER BY added_at_epoch_ms ASC");
    if (!stmt) return fail(stmt.error());
    std::vector<TrackedFolder> folders;
    for (;;) {
        const int rc = sqlite3_step(stmt->get());
        if (rc == SQLITE_DONE) break;
        // Neither a row nor the end: the rows read so far are dropped in favour of the error.
        if (rc != SQLITE_ROW) return fail(db_error(db));
        TrackedFolder f;
        if (!read_int(stmt->get(), 0, f.id) || !read_text(stmt->get(), 1, f.path) ||
            !read_text(stmt->get(), 2, f.label) || !read_text(stmt->get(), 3, f.platform) ||
            !read_int(stmt->get(), 4, f.added_at_epoch_ms)) {
            return fail(AppError::db("invalid column type in tracked_folders"));
        }
        folders.push_back(std::move(f));
    }
    return folders;
}

Result<TrackedFolder> LocalStore::add_folder(const std::string& path, const std::string& label,
                                             const std::string& platform,
                                             std::int64_t added_at_epoch_ms) {
    std::lock_guard lock(connection_->mutex);
    const auto turn = connection_->turns.write();
    sqlite3* db = connection_->db.get();
    auto stmt = prepare(db,
                        "INSERT INTO tracked_folders(path, label, platform, added_at_epoch_ms) "
                        "VALUES (?, ?, ?, ?)");
    if (!stmt) return fail(stmt.error());
    if (bind_text(stmt->get(), 1, path) != SQLITE_OK ||
        bind_text(stmt->get(), 2, label) != SQLITE_OK ||
        bind_text(stmt->get(), 3, platform) != SQLITE_OK ||
        sqlite3_bind_int64(stmt->get(), 4, added_at_epoch_ms) != SQLITE_OK) {
        return fail(db_error(db));
    }
    // A path that is already tracked fails here on the UNIQUE constraint, and the caller gets
    // SQLite's message.
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) return fail(db_error(db));
    // The last row id belongs to the connection, and the mutex still held keeps another thread's
    // insert from changing it first.
    return TrackedFolder{sqlite3_last_insert_rowid(db), path, label, platform, added_at_epoch_ms};
}

// An id that does not exist is no error, as deleting no rows also ends in SQLITE_DONE. The
// folder's rows in local_files go with it through the cascade.
Result<void> LocalStore::delete_folder(std::int64_t id) {
    std::lock_guard lock(connection_->mutex);
    const auto turn = connection_->turns.write();
    sqlite3* db = connection_->db.get();
    auto stmt = prepare(db, "DELETE FROM tracked_folders WHERE id = ?");
    if (!stmt) return fail(stmt.error());
    if (sqlite3_bind_int64(stmt->get(), 1, id) != SQLITE_OK) return fail(db_error(db));
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) return fail(db_error(db));
    return {};
}

Result<std::optional<LocalFileRecord>> LocalStore::get_local_file(std::int64_t folder_id,
                                                                  const std::string& title_id) {
    std::lock_guard lock(connection_->mutex);
    const auto turn = connection_->turns.read();
    sqlite3* db = connection_->db.get();
    auto stmt = prepare(db,
                        "SELECT id, folder_id, title_id, display_name, last_content_hash, "
                        "last_synced_at_epoch_ms, slot_id, game_id, game_title, match_source, "
                        "last_known_slot_head_version_id FROM local_files "
                        "WHERE folder_id = ? AND title_id = ?");
    if (!stmt) return fail(stmt.error());
    sqlite3_stmt* s = stmt->get();
    // After preparation every failure reads as "no record": the engine then starts afresh.
    if (sqlite3_bind_int64(s, 1, folder_id) != SQLITE_OK ||
        bind_text(s, 2, title_id) != SQLITE_OK) {
        return std::optional<LocalFileRecord>();
    }
    // One step is enough, since the UNIQUE pair allows at most one match. No match and a failed
    // step both give none here.
    if (sqlite3_step(s) != SQLITE_ROW) return std::optional<LocalFileRecord>();
    LocalFileRecord r;
    // The numbers follow the order of the SELECT list, counted from 0; a column added there shifts
    // those after it.
    if (!read_int(s, 0, r.id) || !read_int(s, 1, r.folder_id) || !read_text(s, 2, r.title_id) ||
        !read_text(s, 3, r.display_name) || !read_optional_text(s, 4, r.last_content_hash) ||
        !read_optional_int(s, 5, r.last_synced_at_epoch_ms) ||
        !read_optional_int(s, 6, r.slot_id) || !read_optional_int(s, 7, r.game_id) ||
        !read_optional_text(s, 8, r.game_title) || !read_optional_text(s, 9, r.match_source) ||
        !read_optional_int(s, 10, r.last_known_slot_head_version_id)) {
        return std::optional<LocalFileRecord>();
    }
    return std::optional<LocalFileRecord>(std::move(r));
}

// Writes the record whole: on a known folder and title the row keeps its id, but its other columns
// take the new values, so a none in `v` wipes what was stored. A folder_id that names no folder
// fails on the foreign key.
Result<void> LocalStore::upsert_local_file(const LocalFileUpsert& v) {
    std::lock_guard lock(connection_->mutex);
    const auto turn = connection_->turns.write();
    sqlite3* db = connection_->db.get();
    auto stmt =
        prepare(db,
                "INSERT INTO local_files(folder_id, title_id, display_name, last_content_hash, "
                "last_synced_at_epoch_ms, slot_id, game_id, game_title, match_source, "
                "last_known_slot_head_version_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(folder_id, title_id) DO UPDATE SET "
                "display_name = excluded.display_name, "
                "last_content_hash = excluded.last_content_hash, "
                "last_synced_at_epoch_ms = excluded.last_synced_at_epoch_ms, "
                "slot_id = excluded.slot_id, "
                "game_id = excluded.game_id, "
                "game_title = excluded.game_title, "
                "match_source = excluded.match_source, "
                "last_known_slot_head_version_id = excluded.last_known_slot_head_version_id");
    if (!stmt) return fail(stmt.error());
    sqlite3_stmt* s = stmt->get();
    // Parameters count from 1, while result columns count from 0, and they follow the column list
    // of the INSERT. The UPDATE part needs no bindings of its own, because `excluded` stands for
    // the row that was to be inserted.
    if (sqlite3_bind_int64(s, 1, v.folder_id) != SQLITE_OK ||
        bind_text(s, 2, v.title_id) != SQLITE_OK || bind_text(s, 3, v.display_name) != SQLITE_OK ||
        bind_optional_text(s, 4, v.last_content_hash) != SQLITE_OK ||
        bind_optional_int(s, 5, v.last_synced_at_epoch_ms) != SQLITE_OK ||
        bind_optional_int(s, 6, v.slot_id) != SQLITE_OK ||
        bind_optional_int(s, 7, v.game_id) != SQLITE_OK ||
        bind_optional_text(s, 8, v.game_title) != SQLITE_OK ||
        bind_optional_text(s, 9, v.match_source) != SQLITE_OK ||
        bind_optional_int(s, 10, v.last_known_slot_head_version_id) != SQLITE_OK) {
        return fail(db_error(db));
    }
    if (sqlite3_step(s) != SQLITE_DONE) return fail(db_error(db));
    return {};
}

// Writes the folder as one JSON object whose keys match the column names of tracked_folders.
std::string TrackedFolder::to_ipc_json() const {
    json::Writer w;
    w.begin_object();
    w.key("id").integer(id);
    w.key("path").string(path);
    w.key("label").string(label);
    w.key("platform").string(platform);
    w.key("added_at_epoch_ms").integer(added_at_epoch_ms);
    w.end_object();
    // Takes the text out of the writer, which is not used again.
    return std::move(w).take();
}

}  // namespace vorn
