#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorn {

class ApiClient;
class LocalStore;

// Where pulls keep their journals in the program's data directory.
inline std::filesystem::path pull_journal_folder(const std::filesystem::path& data_dir) {
    return data_dir / "pulls";
}

// What a sync command lends every engine step for the length of the command.
struct SyncContext {
    std::optional<std::int64_t> device_id;  // the session's device; none when signed out
    ApiClient& api;
    LocalStore& store;
    std::filesystem::path data_dir;  // the program's own, where pulls keep their journals

    // Empty without a data directory: pulls then keep no journal.
    std::filesystem::path pull_journals() const {
        return data_dir.empty() ? data_dir : pull_journal_folder(data_dir);
    }
};

}  // namespace vorn
