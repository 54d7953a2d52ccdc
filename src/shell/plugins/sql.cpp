#include "shell/plugins/sql.hpp"

#include <algorithm>
#include <system_error>

#include "app/data_files.hpp"
#include "json/json_writer.hpp"
#include "platform/paths.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

AppError not_loaded(std::string_view db) {
    return AppError::bad_input("database " + std::string(db) + " is not loaded");
}

}  // namespace

Result<fs::path> confined_database_path(const fs::path& data_dir, std::string_view db) {
    constexpr std::string_view kScheme = "sqlite:";
    if (!db.starts_with(kScheme))
        return fail(
            AppError::bad_input("only sqlite: databases can be loaded: " + std::string(db)));
    const fs::path requested(db.substr(kScheme.size()));
    if (requested.empty()) return fail(AppError::bad_input("no database file named"));
    if (std::ranges::any_of(requested, [](const fs::path& part) { return part == ".."; }))
        return fail(
            AppError::bad_input("database path leaves the data directory: " + requested.string()));

    std::error_code ec;
    const fs::path base = fs::weakly_canonical(data_dir, ec);
    if (ec) return fail(AppError::io(ec));
    const fs::path joined = (data_dir / requested).lexically_normal();
    // Following links for the parts that exist is what catches a link pointing outside.
    const fs::path resolved = fs::weakly_canonical(joined, ec);
    if (ec) return fail(AppError::io(ec));
    if (!strictly_below(resolved, base))
        return fail(
            AppError::bad_input("database path leaves the data directory: " + requested.string()));
    if (!resolved.has_filename()) return fail(AppError::bad_input("no database file named"));
    // A link still left is one to nothing, which opening would follow to make its target.
    if (fs::is_symlink(fs::symlink_status(resolved, ec)))
        return fail(
            AppError::bad_input("database path is a link to nothing: " + requested.string()));
    // Opening creates a missing file, and an empty session file would stop the next start-up.
    for (std::string_view own : {kSessionFileName, kSettingsFileName}) {
        if (resolved == base / own)
            return fail(AppError::bad_input("not a database but the program's own file: " +
                                            requested.string()));
    }
    return resolved;
}

Result<SqlDatabase> SqlPlugin::open(std::string_view db) {
    if (db == kInMemory) return SqlDatabase::open_in_memory(statement_limit_);
    auto dir = data_dir_();
    if (!dir) return fail(dir.error());
    auto path = confined_database_path(*dir, db);
    if (!path) return fail(path.error());
    return SqlDatabase::open(*path, statement_limit_);
}

Result<std::string> SqlPlugin::load(std::string_view db) {
    {
        std::lock_guard lock(connections_mutex_);
        if (connections_.contains(db)) return json::quote(db);
    }
    auto database = open(db);
    if (!database) return fail(database.error());
    auto connection = std::make_shared<Connection>(std::move(*database));
    std::lock_guard lock(connections_mutex_);
    connections_.try_emplace(std::string(db), std::move(connection));
    return json::quote(db);
}

Result<std::shared_ptr<SqlPlugin::Connection>> SqlPlugin::loaded(std::string_view db) {
    std::lock_guard lock(connections_mutex_);
    auto it = connections_.find(db);
    if (it == connections_.end()) return fail(not_loaded(db));
    return it->second;
}

Result<std::string> SqlPlugin::select(std::string_view db, std::string_view query,
                                      std::span<const json::Value> values) {
    auto connection = loaded(db);
    if (!connection) return fail(connection.error());
    std::lock_guard lock((*connection)->mutex);
    return (*connection)->database.select(query, values);
}

Result<std::string> SqlPlugin::execute(std::string_view db, std::string_view query,
                                       std::span<const json::Value> values) {
    auto connection = loaded(db);
    if (!connection) return fail(connection.error());
    std::lock_guard lock((*connection)->mutex);
    auto done = (*connection)->database.execute(query, values);
    if (!done) return fail(done.error());
    return json::Writer()
        .begin_array()
        .integer(done->rows_affected)
        .integer(done->last_insert_id)
        .end_array()
        .text();
}

Result<std::string> SqlPlugin::close(std::optional<std::string_view> db) {
    // A statement still running keeps its connection alive until it has stopped.
    std::lock_guard lock(connections_mutex_);
    if (!db) {
        for (auto& [name, connection] : connections_)
            connection->database.stop();
        connections_.clear();
        return std::string("true");
    }
    auto it = connections_.find(*db);
    if (it == connections_.end()) return fail(not_loaded(*db));
    it->second->database.stop();
    connections_.erase(it);
    return std::string("true");
}

}  // namespace vorn::shell
