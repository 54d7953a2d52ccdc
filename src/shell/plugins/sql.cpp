#include "shell/plugins/sql.hpp"

#include <algorithm>
#include <initializer_list>
#include <system_error>

#include "app/data_files.hpp"
#include "json/json_writer.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

AppError not_loaded(std::string_view db) {
    return AppError::bad_input("database " + std::string(db) + " is not loaded");
}

// The journal and the write-ahead files belong to the database beside them: opened as a
// database of their own, SQLite would make them anew or take them for damage.
bool is_side_file(const fs::path& path) {
    const std::string name = path.filename().native();
    return std::ranges::any_of(std::initializer_list<std::string_view>{"-journal", "-wal", "-shm"},
                               [&name](std::string_view suffix) { return name.ends_with(suffix); });
}

}  // namespace

Result<fs::path> confined_database_path(const fs::path& data_dir, std::string_view db) {
    constexpr std::string_view kScheme = "sqlite:";
    // SQLite reads a file name up to its first NUL, which would name another file than the one
    // judged here.
    if (utf8::has_control_bytes(db))
        return fail(AppError::bad_input("a database name may hold no control character"));
    if (!utf8::is_valid(db)) return fail(AppError::bad_input("a database name must be UTF-8"));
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
    if (ec) return fail(AppError::io_call("weakly_canonical", utf8::lossy(data_dir.native()), ec));
    const fs::path joined = (data_dir / requested).lexically_normal();
    // Following links for the parts that exist is what catches a link pointing outside.
    const fs::path resolved = fs::weakly_canonical(joined, ec);
    if (ec) return fail(AppError::io_call("weakly_canonical", utf8::lossy(joined.native()), ec));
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
    if (is_side_file(resolved))
        return fail(AppError::bad_input("not a database but a database's side file: " +
                                        requested.string()));
    return resolved;
}

Result<void> SqlPlugin::check_call_size(std::string_view query,
                                        std::span<const json::Value> values) {
    if (query.size() > static_cast<std::size_t>(SqlDatabase::kMaxStatementBytes))
        return fail(AppError::db("the statement is longer than its limit of " +
                                 std::to_string(SqlDatabase::kMaxStatementBytes) + " bytes"));
    if (values.size() > static_cast<std::size_t>(SqlDatabase::kMaxValues))
        return fail(AppError::db("a statement takes at most " +
                                 std::to_string(SqlDatabase::kMaxValues) + " values"));
    for (const json::Value& value : values) {
        const std::size_t bytes =
            value.type == json::Type::Array || value.type == json::Type::Object
                ? json::to_json(value).size()
                : value.text.size();
        if (bytes > static_cast<std::size_t>(SqlDatabase::kMaxValueBytes))
            return fail(AppError::db("a value is longer than its limit of " +
                                     std::to_string(SqlDatabase::kMaxValueBytes) + " bytes"));
    }
    return {};
}

Result<std::optional<fs::path>> SqlPlugin::resolve(std::string_view db) {
    if (db == kInMemory) return std::nullopt;
    auto dir = data_dir_();
    if (!dir) return fail(dir.error());
    auto path = confined_database_path(*dir, db);
    if (!path) return fail(path.error());
    std::error_code ec;
    if (!fs::exists(*path, ec))
        return fail(AppError::bad_input("no database file " + std::string(db)));
    return std::optional<fs::path>(std::move(*path));
}

// One of the kMaxLoaded slots, held while a name is looked at and given back however the
// look ends, memory running out included, unless the database it loaded takes it over.
class SqlPlugin::Slot {
public:
    // With connections_mutex_ held.
    explicit Slot(SqlPlugin& plugin) : plugin_(&plugin) { ++plugin.opening_; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
        if (plugin_ == nullptr) return;
        std::lock_guard lock(plugin_->connections_mutex_);
        --plugin_->opening_;
    }

    // With connections_mutex_ held, once the database is among the loaded ones.
    void taken() {
        --plugin_->opening_;
        plugin_ = nullptr;
    }

private:
    SqlPlugin* plugin_;
};

Result<std::string> SqlPlugin::load(std::string_view db) {
    std::optional<Slot> slot;
    {
        std::lock_guard lock(connections_mutex_);
        if (connections_.contains(db)) return json::quote(db);
        if (connections_.size() + opening_ >= kMaxLoaded)
            return fail(AppError::bad_input("at most " + std::to_string(kMaxLoaded) +
                                            " databases may be loaded at once; close one first"));
        slot.emplace(*this);
    }
    auto file = resolve(db);
    if (!file) return fail(file.error());
    // Whatever may run out of memory comes before the database is loaded: a load that fails
    // has loaded nothing.
    auto connection = std::make_shared<Connection>(std::move(*file));
    std::string answer = json::quote(db);
    std::lock_guard lock(connections_mutex_);
    connections_.try_emplace(std::string(db), std::move(connection));
    slot->taken();
    return answer;
}

Result<std::shared_ptr<SqlPlugin::Connection>> SqlPlugin::loaded(std::string_view db) {
    std::lock_guard lock(connections_mutex_);
    auto it = connections_.find(db);
    if (it == connections_.end()) return fail(not_loaded(db));
    return it->second;
}

Result<std::string> SqlPlugin::run(std::string_view db, StatementKind kind, std::string_view query,
                                   std::span<const json::Value> values) {
    auto connection = loaded(db);
    if (!connection) return fail(connection.error());
    Connection& on = **connection;
    std::lock_guard turn(on.turn);
    {
        std::lock_guard lock(connections_mutex_);
        if (on.closed) return fail(SqlDatabase::closed_error());
    }
    const Statement statement{.kind = kind, .file = on.file, .query = query, .values = values};
    return run_in_helper(kThisProgram, statement, statement_limit_,
                         [this, &on](HelperProcess* helper) {
                             std::lock_guard lock(connections_mutex_);
                             on.running = helper;
                             // Closed while the helper started.
                             if (helper != nullptr && on.closed) helper->stop();
                         });
}

Result<std::string> SqlPlugin::select(std::string_view db, std::string_view query,
                                      std::span<const json::Value> values) {
    return run(db, StatementKind::Select, query, values);
}

Result<std::string> SqlPlugin::execute(std::string_view db, std::string_view query,
                                       std::span<const json::Value> values) {
    return run(db, StatementKind::Execute, query, values);
}

void SqlPlugin::close_connection(Connection& connection) {
    connection.closed = true;
    if (connection.running != nullptr) connection.running->stop();
}

Result<std::string> SqlPlugin::close(std::optional<std::string_view> db) {
    std::lock_guard lock(connections_mutex_);
    if (!db) {
        for (auto& [name, connection] : connections_)
            close_connection(*connection);
        connections_.clear();
        return std::string("true");
    }
    auto it = connections_.find(*db);
    if (it == connections_.end()) return fail(not_loaded(*db));
    close_connection(*it->second);
    connections_.erase(it);
    return std::string("true");
}

}  // namespace vorn::shell
