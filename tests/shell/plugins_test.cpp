/*
 * Tests the parts behind the page's plugin calls, from single functions up to whole commands. The
 * first cases feed link arguments, button forms and dialog options straight to their readers. The
 * SqlConfinement cases run SQLite on files in a temporary directory, next to a directory outside
 * that no database path or statement may reach. The Builtins cases send a command name and JSON
 * arguments through ShellBuiltins, with a fake host that answers dialogs at once and a post
 * function that runs work on the spot, so that the reply is there when the call returns.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "shell/plugins/builtins.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/dialog.hpp"
#include "shell/plugins/sql.hpp"
#include "test_support/case_name.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

// Parses JSON that a test wrote itself. A text that does not parse fails the test but still yields
// a default value, so the caller can run on without dereferencing an error.
json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value{};
}

TEST(DeepLinks, KeepsTheLinksOfTheConfiguredSchemeOnly) {
    const std::vector<std::string> schemes{"vorn"};
    const std::vector<std::string> args{"/usr/bin/vorn", "--automation", "vorn://pair?code=1",
                                        "VORN:other",    "vornx://no",   "https://vorn/x",
                                        "vorn:",         "vorn",         "1vorn://no"};
    EXPECT_EQ(links_in_arguments(args, schemes),
              (std::vector<std::string>{"vorn://pair?code=1", "VORN:other"}));
}

// Arguments without a link leave the current links alone, and arguments with links replace the
// earlier list instead of adding to it: after a and b, a launch with only c leaves just c.
TEST(DeepLinks, TheLatestArgumentsWithLinksAreCurrent) {
    DeepLinks links({"vorn"});
    EXPECT_EQ(links.current(), std::nullopt);
    links.receive_arguments(std::vector<std::string>{"vorn", "--flag"});
    EXPECT_EQ(links.current(), std::nullopt);
    links.receive_arguments(std::vector<std::string>{"vorn", "vorn://a", "vorn://b"});
    links.receive_arguments(std::vector<std::string>{"vorn"});
    EXPECT_EQ(links.current(), (std::vector<std::string>{"vorn://a", "vorn://b"}));
    links.receive_arguments(std::vector<std::string>{"vorn", "vorn://c"});
    EXPECT_EQ(links.current(), std::vector<std::string>{"vorn://c"});
}

// One buttons option and what it must give: the answer for each button in order, and the answer
// when the dialog is closed without a press.
struct ButtonCase {
    const char* form;  // JSON, or "" for absent
    std::vector<std::string> answers;
    std::string dismissed;
};

// GoogleTest finds PrintTo by argument-dependent lookup and uses it to print the parameter;
// without it a failure would show the struct's raw bytes.
void PrintTo(const ButtonCase& c, std::ostream* os) {
    *os << (std::string_view(c.form).empty() ? "no buttons option" : c.form);
}

class ButtonForms : public testing::TestWithParam<ButtonCase> {};

TEST_P(ButtonForms, BecomeButtonsThatAnswerTheirText) {
    const ButtonCase& c = GetParam();
    json::Value form = std::string_view(c.form).empty() ? json::Value{} : parsed(c.form);
    // An absent option reaches read_buttons as a null pointer, unlike the JSON null, which has a
    // case of its own; both must give a single Ok.
    auto set = read_buttons(std::string_view(c.form).empty() ? nullptr : &form);
    ASSERT_TRUE(set) << set.error();
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < set->buttons.size(); ++i)
        answers.push_back(answer_for(*set, i));
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(answer_for(*set, std::nullopt), c.dismissed);
}

// In each form the last button's text is also the answer to a dismissed dialog: YesNoCancel closed
// without a press answers Cancel, YesNo answers No, and a lone Ok answers Ok.
INSTANTIATE_TEST_SUITE_P(
    AllForms, ButtonForms,
    testing::Values(ButtonCase{"", {"Ok"}, "Ok"}, ButtonCase{"null", {"Ok"}, "Ok"},
                    ButtonCase{R"("Ok")", {"Ok"}, "Ok"},
                    ButtonCase{R"("OkCancel")", {"Ok", "Cancel"}, "Cancel"},
                    ButtonCase{R"("YesNo")", {"Yes", "No"}, "No"},
                    ButtonCase{R"("YesNoCancel")", {"Yes", "No", "Cancel"}, "Cancel"},
                    ButtonCase{R"({"OkCustom":"Track it"})", {"Track it"}, "Track it"},
                    ButtonCase{R"({"OkCancelCustom":["Keep","Drop"]})", {"Keep", "Drop"}, "Drop"},
                    ButtonCase{R"({"YesNoCancelCustom":["Y","N","C"]})", {"Y", "N", "C"}, "C"}),
    [](const testing::TestParamInfo<ButtonCase>& param_info) {
        // GoogleTest takes only letters, digits and underscores in a parameter name and needs the
        // names to be unique, so the JSON text cannot serve as it is.
        return case_name(param_info.param.form);
    });

TEST(ButtonForms, MalformedFormsAreRefused) {
    // Refused are an unknown name, a wrong number or type of texts, an unknown key, an empty
    // object, a bare number, and an object with two forms at once, which would leave the choice
    // open.
    for (std::string_view text :
         {R"("YesNoMaybe")", R"({"OkCancelCustom":["only one"]})", R"({"OkCustom":1})",
          R"({"YesNoCancelCustom":["a","b"]})", R"({"Other":"x"})", R"({})", "3",
          R"({"OkCustom":"a","OkCancelCustom":["a","b"]})"}) {
        json::Value form = parsed(text);
        EXPECT_FALSE(read_buttons(&form)) << text;
    }
}

// Open requests wrap their fields in an `options` object, while message requests carry them at the
// top level.
TEST(DialogRequests, ReadTheOptionsThePageSends) {
    auto open = read_open_request(
        parsed(R"({"options":{"directory":true,"multiple":false,"defaultPath":"/saves"}})"));
    ASSERT_TRUE(open) << open.error();
    EXPECT_TRUE(open->directory);
    EXPECT_FALSE(open->multiple);
    EXPECT_EQ(open->default_path, "/saves");

    // Only the `options` key itself is required: with nothing in it, `directory` is false and the
    // default path is absent.
    auto empty = read_open_request(parsed(R"({"options":{}})"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->directory);
    EXPECT_EQ(empty->default_path, std::nullopt);

    EXPECT_EQ(read_open_request(parsed("{}")).error(),
              "invalid args `options` for command `plugin:dialog|open`: command "
              "plugin:dialog|open missing required key options");

    auto message = read_message_request(parsed(
        R"({"message":"Track it?","title":"Wrong emulator?","kind":"warning","buttons":"YesNo"})"));
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->title, "Wrong emulator?");
    EXPECT_EQ(message->kind, MessageKind::Warning);
    EXPECT_EQ(answer_for(message->buttons, 0), "Yes");

    // The message text is required, and an unknown buttons form fails the whole request instead of
    // falling back to Ok.
    EXPECT_FALSE(read_message_request(parsed(R"({"title":"no message"})")));
    EXPECT_FALSE(read_message_request(parsed(R"({"message":"m","buttons":"Nope"})")));
}

// Builds a data directory with a subdirectory and two traps: the directory link `escape` and the
// file link `link.db`, both leading into `outside` next to it. Members are initialised in the
// order they are declared, so `root` must stay ahead of the paths made from it.
class SqlConfinement : public testing::Test {
protected:
    TempDir root;
    fs::path data = root.path() / "data";
    fs::path outside = root.path() / "outside";
    void SetUp() override {
        fs::create_directories(data / "sub");
        fs::create_directories(outside);
        fs::create_directory_symlink(outside, data / "escape");
        // Makes the target first, so that `link.db` leads to a real file and not to nothing. The
        // temporary stream closes the file at the end of the statement.
        std::ofstream(outside / "victim.db") << "";
        fs::create_symlink(outside / "victim.db", data / "link.db");
        // An empty file is an empty database.
        std::ofstream(data / "notes.db") << "";
    }
};

TEST_F(SqlConfinement, AcceptsFilesInsideTheDataDirectory) {
    // The returned path is resolved, so it is compared with the canonical directory, which differs
    // from `data` when the temporary directory is itself reached through a link.
    const fs::path base = fs::canonical(data);
    // None of these files exists yet: what counts is where the path leads, not whether a file is
    // there. `./sub//x.db` comes back tidied to `sub/x.db`.
    for (auto [db, expected] :
         {std::pair{"sqlite:app.db", "app.db"}, std::pair{"sqlite:sub/x.db", "sub/x.db"},
          std::pair{"sqlite:./sub//x.db", "sub/x.db"}}) {
        auto path = confined_database_path(data, db);
        ASSERT_TRUE(path) << db << ": " << path.error().message();
        EXPECT_EQ(*path, base / expected) << db;
    }
    // An absolute path is accepted as long as it lies inside the data directory.
    auto absolute = confined_database_path(data, "sqlite:" + (data / "abs.db").string());
    ASSERT_TRUE(absolute);
    EXPECT_EQ(*absolute, base / "abs.db");
}

TEST_F(SqlConfinement, RefusesEveryWayOut) {
    // A path with `..` is refused even where it would stay inside, as `sub/../app.db` does. The
    // other cases leave by an absolute path or through a link, name no file (`sqlite:` and
    // `sqlite:.`), or do not start with the sqlite scheme.
    for (const std::string& db :
         {std::string("sqlite:../outside/x.db"), std::string("sqlite:sub/../../x.db"),
          std::string("sqlite:sub/../app.db"), "sqlite:" + (outside / "x.db").string(),
          std::string("sqlite:/etc/passwd"), std::string("sqlite:escape/x.db"),
          std::string("sqlite:link.db"), std::string("sqlite:"), std::string("sqlite:."),
          std::string("postgres://host/db"), std::string("app.db")}) {
        EXPECT_FALSE(confined_database_path(data, db)) << db;
    }
}

TEST_F(SqlConfinement, PluginBindsValuesAndNeverSplicesThem) {
    SqlPlugin sql([this]() -> Result<fs::path> { return data; });
    // Loading comes first, because statements name the database by this same string and a name
    // that is not loaded is refused. The answer is that name as a JSON string, hence the inner
    // quotes.
    ASSERT_EQ(sql.load("sqlite:notes.db").value(), R"("sqlite:notes.db")");
    const std::vector<json::Value> none;
    ASSERT_TRUE(sql.execute(
        "sqlite:notes.db", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, n REAL)", none));

    // Pasted into the statement, the first value would close the string and drop the table. Bound
    // as a value it is stored as plain text, and the select below reads it back unchanged.
    const std::vector<json::Value> hostile = parsed(R"(["x'); DROP TABLE notes; --", 2.5])").items;
    auto inserted =
        sql.execute("sqlite:notes.db", "INSERT INTO notes (body, n) VALUES ($1, $2)", hostile);
    ASSERT_TRUE(inserted) << inserted.error().message();
    // One row was changed, and the new row has id 1.
    EXPECT_EQ(*inserted, "[1,1]");

    // The insert used numbered placeholders and this query a plain `?`; both are filled from the
    // values in order.
    auto rows = sql.select("sqlite:notes.db", "SELECT id, body, n FROM notes WHERE id = ?",
                           parsed("[1]").items);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, R"([{"id":1,"body":"x'); DROP TABLE notes; --","n":2.5}])");

    // Refused here are a text of two statements, a placeholder without a value, a database that
    // was not loaded and a path that leaves the directory.
    EXPECT_FALSE(sql.execute("sqlite:notes.db", "DELETE FROM notes; DROP TABLE notes", none));
    EXPECT_FALSE(sql.select("sqlite:notes.db", "SELECT ?", none));
    EXPECT_FALSE(sql.select("sqlite:other.db", "SELECT 1", none));
    EXPECT_FALSE(sql.load("sqlite:../x.db"));
    EXPECT_EQ(sql.close("sqlite:notes.db").value(), "true");
    // Closing makes the name unknown again but leaves the file on disk.
    EXPECT_FALSE(sql.select("sqlite:notes.db", "SELECT 1", none));
    EXPECT_TRUE(fs::exists(data / "notes.db"));
}

// Whatever form the file name takes: SQLite shows the authorizer no name for an expression or a
// bound value, and that must not count as harmless.
TEST_F(SqlConfinement, StatementsCannotOpenFilesOfTheirOwn) {
    SqlPlugin sql([this]() -> Result<fs::path> { return data; });
    ASSERT_TRUE(sql.load("sqlite:notes.db"));
    const std::vector<json::Value> none;
    ASSERT_TRUE(sql.execute("sqlite:notes.db", "CREATE TABLE notes (body TEXT)", none));
    const std::string out = (outside / "copy.db").string();
    const std::string victim = (outside / "victim.db").string();
    // Quoting escapes the path, so the array parses whatever characters the temporary directory's
    // name holds.
    const std::vector<json::Value> bound_out = parsed("[" + json::quote(out) + "]").items;
    // A statement, the values bound to it, and the error that execute must give for it.
    struct Case {
        std::string query;
        std::vector<json::Value> values;
        // VACUUM INTO asks for its file only when it runs.
        std::string denial = "db error: not authorized";
    };
    // The wording tells two moments apart: `not authorized` comes from preparing the statement,
    // `authorization denied` from running it.
    const std::string at_run = "db error: authorization denied";
    const std::vector<Case> cases{
        {"ATTACH DATABASE '" + out + "' AS other", none},
        {"ATTACH DATABASE 'file:" + out + "' AS other", none},
        {"ATTACH ? AS other", bound_out},
        {"ATTACH '" + outside.string() + "/' || 'copy.db' AS other", none},
        {"ATTACH lower('" + out + "') AS other", none},
        {"ATTACH trim(' " + victim + " ') AS other", none},
        {"VACUUM INTO '" + out + "'", none, at_run},
        {"VACUUM INTO ?", bound_out, at_run},
        {"PRAGMA temp_store_directory = '" + outside.string() + "'", none},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(sql.select("sqlite:notes.db", c.query, c.values)) << c.query;
        // The error text is compared as well, since a mere syntax error would also make the call
        // fail and prove nothing about the refusal.
        auto executed = sql.execute("sqlite:notes.db", c.query, c.values);
        ASSERT_FALSE(executed) << c.query;
        EXPECT_EQ(executed.error().message(), c.denial) << c.query;
    }
    // A statement could report an error after it had already made its file, so the directory
    // itself is checked.
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim.db"});
    // SQLite carries out a plain VACUUM through an internal attach of a temporary database, so
    // refusing attaches across the board would break it.
    EXPECT_TRUE(sql.execute("sqlite:notes.db", "VACUUM", none));
    EXPECT_TRUE(sql.select("sqlite:notes.db", "SELECT * FROM notes", none));
}

TEST_F(SqlConfinement, SelectRefusesWhatWouldChangeAnything) {
    SqlPlugin sql([this]() -> Result<fs::path> { return data; });
    ASSERT_TRUE(sql.load("sqlite:notes.db"));
    const std::vector<json::Value> none;
    ASSERT_TRUE(sql.execute("sqlite:notes.db", "CREATE TABLE notes (id INTEGER, body TEXT)", none));
    ASSERT_TRUE(sql.execute("sqlite:notes.db", "INSERT INTO notes VALUES (1, 'kept')", none));
    // SQLite counts a plain BEGIN or SAVEPOINT as read-only, so a check of that alone would let
    // them through and leave a transaction open after the call.
    for (const char* query : {"CREATE TABLE planted (x)", "INSERT INTO notes VALUES (2, 'planted')",
                              "UPDATE notes SET body = 'changed'", "DELETE FROM notes",
                              "DROP TABLE notes", "BEGIN IMMEDIATE", "BEGIN", "SAVEPOINT held"}) {
        auto answer = sql.select("sqlite:notes.db", query, none);
        ASSERT_FALSE(answer) << query;
        EXPECT_EQ(answer.error().message(),
                  "db error: select runs only statements that change nothing")
            << query;
    }
    // The row is as it was inserted, and the columns come in the order the query names them, body
    // before id.
    EXPECT_EQ(sql.select("sqlite:notes.db", "SELECT body, id FROM notes", none).value(),
              R"([{"body":"kept","id":1}])");
    EXPECT_EQ(sql.select("sqlite:notes.db", "PRAGMA user_version", none).value(),
              R"([{"user_version":0}])");
    // No transaction was left open, so another connection still writes at once.
    auto writer = SqlDatabase::open(data / "notes.db", SqlPlugin::kStatementLimit);
    ASSERT_TRUE(writer);
    // This connection does not go through the plugin, so a lock still held by the plugin would
    // stand in its way.
    EXPECT_TRUE(writer->execute("INSERT INTO notes VALUES (3, 'later')", none));
}

// Each statement has a database in memory of its own: the page, which may only select, finds it
// empty every time, and nothing of it reaches a file.
TEST_F(SqlConfinement, TheMemoryDatabaseHasNoFileAndLastsOneStatement) {
    // Taken before the first call, so that the comparison at the end would show a stray file.
    const auto before = names_in(data);
    SqlPlugin sql([this]() -> Result<fs::path> { return data; });
    ASSERT_EQ(sql.load("sqlite::memory:").value(), R"("sqlite::memory:")");
    const std::vector<json::Value> none;
    EXPECT_EQ(sql.execute("sqlite::memory:", "CREATE TABLE t (x)", none).value(), "[0,0]");
    // Counting the schema's entries shows that the new database is empty without naming the table;
    // the next query names it and must fail for that reason.
    EXPECT_EQ(
        sql.select("sqlite::memory:", "SELECT count(*) AS n FROM sqlite_schema", none).value(),
        R"([{"n":0}])");
    auto gone = sql.select("sqlite::memory:", "SELECT x FROM t", none);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "db error: no such table: t");
    EXPECT_EQ(sql.select("sqlite::memory:", "SELECT 42 AS x", none).value(), R"([{"x":42}])");
    EXPECT_EQ(names_in(data), before);
    // Taken for a file name, this would create a file in the working directory, where the
    // comparison of the data directory would miss it.
    EXPECT_FALSE(fs::exists(":memory:"));
}

// Answers each dialog before the call returns, from values the test sets: `paths` for the file
// dialogs and `pressed` for messages. Empty `paths` or an unset `pressed` plays a user who closed
// the dialog without choosing.
class FakeHost final : public ShellHost {
public:
    std::vector<std::string> paths;
    std::optional<std::size_t> pressed;
    MessageDialogRequest last_message;

    void show_open_dialog(const OpenDialogOptions&,
                          std::function<void(std::vector<std::string>)> chosen) override {
        // All the paths are handed over whatever the options say, so choosing between one path and
        // a list is left to the code under test.
        chosen(paths);
    }
    void show_save_dialog(const SaveDialogOptions&,
                          std::function<void(std::optional<std::string>)> chosen) override {
        chosen(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
    }
    void show_message_dialog(const MessageDialogRequest& request,
                             std::function<void(std::optional<std::size_t>)> done) override {
        // Kept so that a test can check what the JSON arguments were read into.
        last_message = request;
        done(pressed);
    }
    std::string window_title() override { return "Vorn"; }
    void toggle_maximize() override {}
};

// Holds a ShellBuiltins with everything it is built from and runs commands on it. The order of the
// fields matters: `builtins` takes links, sql and host, and its post function uses the two fields
// just before it, so it is made last and destroyed first.
class Builtins : public testing::Test {
protected:
    // Runs one command and returns its reply. This relies on the reply coming before run returns,
    // which holds because the host answers at once and posted work runs in place; a later reply
    // would write to a local that is gone.
    commands::Reply call(std::string_view command, std::string_view args) {
        std::optional<commands::Reply> answer;
        builtins.run(command, parsed(args), [&](commands::Reply r) { answer = std::move(r); });
        EXPECT_TRUE(answer.has_value()) << command;
        return answer.value_or(commands::Reply{});
    }

    TempDir dir;
    FakeHost host;
    DeepLinks links{{"vorn"}};
    SqlPlugin sql{[this]() -> Result<fs::path> { return dir.path(); }};
    // False: the calls already waiting leave no room for another.
    bool room_to_wait = true;
    // Counts the work that was accepted, so that a test can show a call was refused before it was
    // posted.
    int calls_run = 0;
    ShellBuiltins builtins{AppInfo{"Vorn", "1.0.6", "app.vorn.desktop", "Vorn"}, links, sql, &host,
                           [this](std::function<void()> work) {
                               // The work is dropped without being run, so the reply has to come
                               // from the code that tried to post it.
                               if (!room_to_wait) return false;
                               ++calls_run;
                               work();
                               return true;
                           }};
};

// With no paths the answer is null. With two, a plain open answers only the first, as a string,
// and `multiple` answers the whole list.
TEST_F(Builtins, OpenAnswersNullAPathOrAList) {
    EXPECT_EQ(call("plugin:dialog|open", R"({"options":{"directory":true}})").json, "null");
    host.paths = {"/a", "/b"};
    EXPECT_EQ(call("plugin:dialog|open", R"({"options":{}})").json, R"("/a")");
    EXPECT_EQ(call("plugin:dialog|open", R"({"options":{"multiple":true}})").json,
              R"(["/a","/b"])");
    EXPECT_EQ(call("plugin:dialog|save", R"({"options":{}})").json, R"("/a")");
}

// The host reports an index and the page gets a text: 0 of YesNo becomes Yes, no press becomes No,
// and 1 of the custom pair becomes Drop.
TEST_F(Builtins, MessageAnswersThePressedButtonsText) {
    const char* ask =
        R"({"message":"Track?","title":"Wrong emulator?","kind":"warning","buttons":"YesNo"})";
    host.pressed = 0;
    EXPECT_EQ(call("plugin:dialog|message", ask).json, R"("Yes")");
    host.pressed = std::nullopt;
    EXPECT_EQ(call("plugin:dialog|message", ask).json, R"("No")");
    EXPECT_EQ(host.last_message.message, "Track?");
    host.pressed = 1;
    EXPECT_EQ(call("plugin:dialog|message",
                   R"({"message":"m","buttons":{"OkCancelCustom":["Keep","Drop"]}})")
                  .json,
              R"("Drop")");
}

TEST_F(Builtins, GetCurrentAnswersNullOrTheLinks) {
    EXPECT_EQ(call("plugin:deep-link|get_current", "{}").json, "null");
    // These links arrive after `builtins` was made, so the answer shows that they are read at the
    // time of the call.
    links.receive_arguments(std::vector<std::string>{"vorn", "vorn://x"});
    EXPECT_EQ(call("plugin:deep-link|get_current", "{}").json, R"(["vorn://x"])");
}

// A call without a reply would leave the page waiting, so a command that is not implemented is
// answered with an error that names it.
TEST_F(Builtins, AGrantedCommandThisShellLacksIsRejectedNotIgnored) {
    for (std::string_view command :
         {"plugin:menu|new", "plugin:tray|set_icon", "plugin:path|join", "plugin:event|listen"}) {
        commands::Reply reply = call(command, "{}");
        EXPECT_FALSE(reply.ok) << command;
        EXPECT_EQ(reply.json,
                  "\"Command " + std::string(command) + " is not supported by this shell\"");
    }
    EXPECT_EQ(call("plugin:app|version", "{}").json, R"("1.0.6")");
    EXPECT_EQ(call("plugin:window|title", "{}").json, R"("Vorn")");
}

TEST_F(Builtins, SqlCallsCheckTheirArguments) {
    std::ofstream(dir.path() / "x.db") << "";
    // The missing query is reported although the database is not loaded yet, so the arguments are
    // checked before the database is looked up.
    commands::Reply reply = call("plugin:sql|select", R"({"db":"sqlite:x.db"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.json.find("missing required key query"), std::string::npos);
    EXPECT_EQ(call("plugin:sql|load", R"({"db":"sqlite:x.db"})").json, R"("sqlite:x.db")");
    EXPECT_EQ(call("plugin:sql|select", R"({"db":"sqlite:x.db","query":"SELECT 1 AS one"})").json,
              R"([{"one":1}])");
    // With no `db` given, close still answers true.
    EXPECT_EQ(call("plugin:sql|close", "{}").json, "true");
}

// Refused at once rather than held in memory until a thread is free for them.
TEST_F(Builtins, SqlCallsThatCouldNeverRunOrFindNoRoomToWaitAreRefusedAtOnce) {
    std::ofstream(dir.path() / "x.db") << "";
    // One byte over the limit of 65536.
    const std::string long_value = std::string(65'537, 'v');
    // One value here and 32 from the loop make 33, one over the limit.
    std::string thirty_three_values = "1";
    for (int i = 1; i < 33; ++i)
        thirty_three_values += ",1";
    // The 10001 spaces and the 8 characters of `SELECT 1` make 10009 bytes, so white space counts
    // towards the limit. The third case puts the long value inside an array, which must not hide
    // its length.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"db":"sqlite:x.db","query":")" + std::string(10'001, ' ') + R"(SELECT 1"})",
         "db error: the statement is longer than its limit of 10000 bytes"},
        {R"({"db":"sqlite:x.db","query":"SELECT ?","values":[")" + long_value + R"("]})",
         "db error: a value is longer than its limit of 65536 bytes"},
        {R"({"db":"sqlite:x.db","query":"SELECT ?","values":[[")" + long_value + R"("]]})",
         "db error: a value is longer than its limit of 65536 bytes"},
        {R"({"db":"sqlite:x.db","query":"SELECT ?","values":[)" + thirty_three_values + "]}",
         "db error: a statement takes at most 32 values"},
    };
    // The database is not loaded at this point, so these texts also show that the limits are
    // checked before it is looked up.
    for (const auto& [args, refusal] : cases) {
        commands::Reply reply = call("plugin:sql|select", args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json, json::quote(refusal));
    }
    EXPECT_EQ(calls_run, 0);

    room_to_wait = false;
    commands::Reply reply = call("plugin:sql|load", R"({"db":"sqlite:x.db"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, json::quote("too many database calls are waiting already; try again "
                                      "once they have answered"));
    // The same call succeeds once there is room, so the refusal left nothing behind that blocks a
    // second try.
    room_to_wait = true;
    EXPECT_EQ(call("plugin:sql|load", R"({"db":"sqlite:x.db"})").json, R"("sqlite:x.db")");
    // An array or object value is bound as its JSON text.
    EXPECT_EQ(
        call(
            "plugin:sql|select",
            R"({"db":"sqlite:x.db","query":"SELECT ? AS a, ? AS o","values":[[1,"x"],{"k":null}]})")
            .json,
        R"([{"a":"[1,\"x\"]","o":"{\"k\":null}"}])");
}

TEST_F(Builtins, RejectionsNameTheArgumentOrTheDatabase) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"db":"sqlite:x.db","query":"SELECT 1","values":5})",
         "invalid args `values` for command `plugin:sql|select`: invalid type: integer `5`, "
         "expected a sequence"},
        {R"({"db":"sqlite:y.db","query":"SELECT 1"})",
         "bad input: database sqlite:y.db is not loaded"},
    };
    for (const auto& [args, text] : cases) {
        commands::Reply reply = call("plugin:sql|select", args);
        EXPECT_FALSE(reply.ok) << args;
        EXPECT_EQ(reply.json, json::quote(text)) << args;
    }
    // Closing a named database that was never loaded is an error, unlike a close without a name.
    EXPECT_EQ(call("plugin:sql|close", R"({"db":"sqlite:y.db"})").json,
              json::quote("bad input: database sqlite:y.db is not loaded"));
    EXPECT_EQ(call("plugin:dialog|message", R"({"message":"m","title":5})").json,
              json::quote("invalid args `title` for command `plugin:dialog|message`: invalid "
                          "type: integer `5`, expected a string"));
}

}  // namespace
}  // namespace vorn::shell
