/*
 * Turns a command name and its JSON arguments into one reply, whose payload is JSON text. Plain
 * values are answered at once; other commands are offered first to the dialog handler, then to the
 * database one, and each returns true once it has replied or arranged a later reply. Dialog
 * answers come from the host's callbacks, while load, select and execute are checked here and then
 * run through spawn_. A command that no branch takes ends in the unsupported rejection.
 */
#include "shell/plugins/builtins.hpp"

#include <cstdint>
#include <memory>
#include <new>

#include "json/json_writer.hpp"

namespace vorn::shell {
namespace {

using commands::Reply;

// The text must already be valid JSON, so callers quote plain strings first and pass "null" for no
// value.
Reply ok(std::string json) {
    return Reply{true, std::move(json)};
}

std::string string_list(const std::vector<std::string>& items) {
    json::Writer out;
    out.begin_array();
    for (const std::string& item : items)
        out.string(item);
    out.end_array();
    return std::move(out).take();
}

// Owns its strings and values because a queued call runs after run_sql has returned and may not
// refer to the arguments.
struct SqlCall {
    std::string db;
    std::string query;
    std::vector<json::Value> values;
};

// Without with_query only db is read, so query and values stay empty for load and close. The error
// is the finished rejection text.
std::expected<SqlCall, std::string> read_sql_call(std::string_view command, const json::Value& args,
                                                  bool with_query) {
    commands::Args reader(command, args);
    SqlCall call;
    auto db = reader.get<std::string>("db");
    if (!db) return std::unexpected(db.error());
    call.db = std::move(*db);
    if (!with_query) return call;
    auto query = reader.get<std::string>("query");
    if (!query) return std::unexpected(query.error());
    call.query = std::move(*query);
    // Absent and null values both mean an empty list; anything else must be an array.
    if (const json::Value* values = args.is_object() ? args.find("values") : nullptr;
        values != nullptr && !values->is_null()) {
        if (values->type != json::Type::Array)
            return std::unexpected(invalid_args_text(
                "values", command,
                "invalid type: " + json::describe(*values) + ", expected a sequence"));
        // An array or object is bound as its JSON text in any case; kept as that text while
        // the call waits, it holds a small part of the memory of its parsed form.
        for (const json::Value& value : values->items) {
            // Scalars keep their type: [5, [1,2]] becomes the number 5 and a string holding the
            // text of [1,2].
            if (value.type != json::Type::Array && value.type != json::Type::Object) {
                call.values.push_back(value);
                continue;
            }
            json::Value& text = call.values.emplace_back();
            text.type = json::Type::String;
            text.text = json::to_json(value);
        }
    }
    return call;
}

Reply from(const Result<std::string>& result) {
    if (result) return ok(*result);
    return commands::reject_text(result.error().message());
}

enum class SqlOp : std::uint8_t { Load, Select, Execute, Close };

// The calls that wait, for a statement or for the file system.
Result<std::string> run_waiting_sql_op(SqlPlugin& sql, SqlOp op, const SqlCall& call) {
    if (op == SqlOp::Select) return sql.select(call.db, call.query, call.values);
    if (op == SqlOp::Execute) return sql.execute(call.db, call.query, call.values);
    // Load is what remains here, since run_sql answers Close itself and never queues it.
    return sql.load(call.db);
}

}  // namespace

void ShellBuiltins::run(std::string_view command, const json::Value& args, ReplyFn reply) {
    if (command == "plugin:deep-link|get_current") {
        auto links = links_.current();
        reply(ok(links ? string_list(*links) : "null"));
        return;
    }
    if (command == "plugin:app|name") return reply(ok(json::quote(info_.name)));
    if (command == "plugin:app|version") return reply(ok(json::quote(info_.version)));
    if (command == "plugin:app|identifier") return reply(ok(json::quote(info_.identifier)));
    // Without a host this test and the next fail, and the command falls through to the unsupported
    // reply.
    if (host_ != nullptr && command == "plugin:window|title")
        return reply(ok(json::quote(host_->window_title())));
    if (host_ != nullptr && command == "plugin:window|internal_toggle_maximize") {
        host_->toggle_maximize();
        return reply(ok("null"));
    }
    // Both handlers take reply by reference and only copy it, so it is still usable below when
    // neither takes the command.
    if (run_dialog(command, args, reply) || run_sql(command, args, reply)) return;
    reply(commands::reject_text(unsupported_text(command)));
}

// False means the command is not handled here and nothing was replied. Bad arguments are answered
// and give true, or run would reply a second time.
bool ShellBuiltins::run_dialog(std::string_view command, const json::Value& args, ReplyFn& reply) {
    if (host_ == nullptr) return false;
    if (command == "plugin:dialog|open") {
        auto options = read_open_request(args);
        if (!options) {
            reply(commands::reject_text(options.error()));
            return true;
        }
        host_->show_open_dialog(
            *options, [multiple = options->multiple, reply](std::vector<std::string> paths) {
                // Cancelling gives null even when multiple was asked for, not an empty list; a
                // single choice is a bare string.
                if (paths.empty()) return reply(ok("null"));
                reply(ok(multiple ? string_list(paths) : json::quote(paths.front())));
            });
        return true;
    }
    if (command == "plugin:dialog|save") {
        auto options = read_save_request(args);
        if (!options) {
            reply(commands::reject_text(options.error()));
            return true;
        }
        host_->show_save_dialog(*options, [reply](std::optional<std::string> path) {
            reply(ok(path ? json::quote(*path) : "null"));
        });
        return true;
    }
    if (command == "plugin:dialog|message") {
        auto request = read_message_request(args);
        if (!request) {
            reply(commands::reject_text(request.error()));
            return true;
        }
        // The buttons are copied into the callback because the index it receives means nothing
        // without them.
        host_->show_message_dialog(
            *request, [buttons = request->buttons, reply](std::optional<std::size_t> pressed) {
                reply(ok(json::quote(answer_for(buttons, pressed))));
            });
        return true;
    }
    return false;
}

bool ShellBuiltins::run_sql(std::string_view command, const json::Value& args, ReplyFn& reply) {
    SqlOp op;
    if (command == "plugin:sql|load") {
        op = SqlOp::Load;
    } else if (command == "plugin:sql|select") {
        op = SqlOp::Select;
    } else if (command == "plugin:sql|execute") {
        op = SqlOp::Execute;
    } else if (command == "plugin:sql|close") {
        op = SqlOp::Close;
    } else {
        return false;
    }

    std::optional<SqlCall> call;
    // A close without db, or with null, leaves call empty and closes every database. A db of the
    // wrong type is still read and rejected, so it cannot turn into closing them all.
    if (op != SqlOp::Close ||
        (args.is_object() && args.find("db") != nullptr && !args.find("db")->is_null())) {
        auto read = read_sql_call(command, args, op == SqlOp::Select || op == SqlOp::Execute);
        if (!read) {
            reply(commands::reject_text(read.error()));
            return true;
        }
        // Checked before queuing, so an oversized call is refused at once and takes no place among
        // the waiting ones.
        if (auto fits = SqlPlugin::check_call_size(read->query, read->values); !fits) {
            reply(from(fail(fits.error())));
            return true;
        }
        call = std::move(*read);
    }
    // Has to come before the spawn below, which dereferences call: only a close can leave it
    // empty.
    if (op == SqlOp::Close) {
        // It only marks and signals, so it never waits behind the statements it stops.
        reply(from(sql_.close(call ? std::optional<std::string_view>(call->db) : std::nullopt)));
        return true;
    }
    // The call is moved into the work, but reply is copied because the refusal below may still
    // need it. This object and sql_ must outlive the queued work.
    const bool queued = spawn_([this, op, call = std::move(*call), reply] {
        try {
            reply(from(run_waiting_sql_op(sql_, op, call)));
        } catch (const std::bad_alloc&) {
            commands::answer_out_of_memory(reply);
        }
    });
    // The refused work was dropped and will not reply, so the answer is given here.
    if (!queued)
        reply(
            commands::reject_text("too many database calls are waiting already; try again once "
                                  "they have answered"));
    return true;
}

}  // namespace vorn::shell
