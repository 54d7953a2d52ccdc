#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "store/database_turns.hpp"

struct sqlite3;

namespace vorn {

// One row of `tracked_folders`.
struct TrackedFolder {
    std::int64_t id = 0;
    std::string path;
    std::string label;
    std::string platform;
    std::int64_t added_at_epoch_ms = 0;

    // {"id","path","label","platform","added_at_epoch_ms"} as compact JSON.
    std::string to_ipc_json() const;
    friend bool operator==(const TrackedFolder&, const TrackedFolder&) = default;
};

// The columns of one row of `local_files` after its `id`, in table order: what one upsert
// writes.
struct LocalFileUpsert {
    std::int64_t folder_id = 0;
    std::string title_id;
    std::string display_name;
    std::optional<std::string> last_content_hash;
    std::optional<std::int64_t> last_synced_at_epoch_ms;
    std::optional<std::int64_t> slot_id;
    std::optional<std::int64_t> game_id;
    std::optional<std::string> game_title;
    std::optional<std::string> match_source;
    std::optional<std::int64_t> last_known_slot_head_version_id;

    friend bool operator==(const LocalFileUpsert&, const LocalFileUpsert&) = default;
};

// One row of `local_files`, the bookkeeping of one synchronised title in one folder: the
// columns an upsert writes, and the row's `id`.
struct LocalFileRecord : LocalFileUpsert {
    std::int64_t id = 0;

    friend bool operator==(const LocalFileRecord&, const LocalFileRecord&) = default;
};

// One SQLite connection to "vorn.db", owned by one command. Every operation takes the
// connection's mutex and a turn at the file for the length of its own statement only.
class LocalStore {
public:
    // Opens or creates the file and migrates its schema to the current version. The store takes
    // its turns at the file with every other store opened with the same `turns`, which must
    // outlive them all; without, it takes them with no other.
    static Result<LocalStore> open(const std::filesystem::path& path);
    static Result<LocalStore> open(const std::filesystem::path& path, DatabaseTurns& turns);

    LocalStore(LocalStore&&) noexcept;
    LocalStore& operator=(LocalStore&&) noexcept;
    ~LocalStore();

    Result<std::vector<TrackedFolder>> list_folders();
    Result<TrackedFolder> add_folder(const std::string& path, const std::string& label,
                                     const std::string& platform, std::int64_t added_at_epoch_ms);
    Result<void> delete_folder(std::int64_t id);
    // None when there is no record, and also when reading it fails after preparation.
    Result<std::optional<LocalFileRecord>> get_local_file(std::int64_t folder_id,
                                                          const std::string& title_id);
    Result<void> upsert_local_file(const LocalFileUpsert& values);

    static constexpr int kSchemaVersion = 1;

private:
    struct Connection;
    explicit LocalStore(std::unique_ptr<Connection> connection);
    static Result<LocalStore> open_taking_turns(const std::filesystem::path& path,
                                                DatabaseTurns* turns);

    std::unique_ptr<Connection> connection_;
};

}  // namespace vorn
