/*
 * Calls the title commands' handlers directly and compares their JSON replies with exact text. The
 * fixture gives each test its own application state and temporary directory. A test lays out a
 * small save tree there, passes JSON arguments through call(), and checks both the ok flag and the
 * reply. Only the first test goes through the command table, so a handler that works but is not
 * registered fails there and nowhere else.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_state.hpp"
#include "commands/command_args.hpp"
#include "commands/title_commands.hpp"
#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "saves/ryujinx_scanner.hpp"
#include "test_support/save_layout.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn::commands {
namespace {

namespace fs = std::filesystem;

class TitleCommands : public ::testing::Test {
protected:
    Reply call(CommandFn fn, std::string_view command, std::string_view json_args) {
        return fn(state, args_of(command, json_args));
    }

    // Quoting goes through json::quote because some of the paths below hold a NUL byte, which
    // cannot stand raw inside a JSON string. The ok check is here because an undetected platform
    // is still a successful reply, with null as its JSON.
    std::string detect(const fs::path& path) {
        const std::string args = "{\"path\":" + json::quote(path.native()) + "}";
        Reply reply = call(&detect_platform, "detect_platform", args);
        EXPECT_TRUE(reply.ok);
        return reply.json;
    }

    AppState state{"http://127.0.0.1:8000"};
    TempDir temp;
};

TEST_F(TitleCommands, AreInTheCommandTable) {
    for (const char* name :
         {"default_save_root", "default_ryujinx_root", "detect_platform", "list_titles"}) {
        EXPECT_NE(find_command(name), nullptr) << name;
    }
}

TEST_F(TitleCommands, DetectsThePlatformFromTheTwoLevelsOfEachLayout) {
    const fs::path ryujinx = temp.path() / "Ryujinx";
    const fs::path cemu = temp.path() / "Cemu";
    const fs::path both = temp.path() / "both";
    // Differs from the Ryujinx layout only in the capital S, and must not be detected.
    const fs::path capital = temp.path() / "other" / "bis" / "user" / "Save";
    fs::create_directories(ryujinx / "bis" / "user" / "save");
    fs::create_directories(cemu / "mlc01" / "usr" / "save");
    fs::create_directories(both / "bis" / "user" / "save");
    fs::create_directories(both / "mlc01" / "usr" / "save");
    fs::create_directories(capital);
    // A plain file stands where the save directory would be. The matching case still expects
    // ryujinx, so the last level need not be a directory.
    test::write_file(temp.path() / "file" / "bis" / "user" / "save", "a file");

    struct Case {
        fs::path path;
        const char* answer;
    };
    // The emulator's root and its full save path are both recognised, while the levels between
    // them give null. Doubled and trailing slashes make no difference, and Ryujinx wins when both
    // layouts are present. The last two cases embed a NUL, with explicit lengths because a plain
    // literal would end at it; they expect null although the part before the NUL would be
    // detected.
    const Case cases[] = {
        {ryujinx, "\"ryujinx\""},
        {ryujinx / "bis" / "user" / "save", "\"ryujinx\""},
        {ryujinx.string() + "//bis//user/save//", "\"ryujinx\""},
        {ryujinx / "bis" / "user", "null"},
        {ryujinx / "bis", "null"},
        {temp.path() / "gone" / "bis" / "user" / "save", "null"},
        {temp.path() / "file" / "bis" / "user" / "save", "\"ryujinx\""},
        {cemu, "\"cemu\""},
        {cemu / "mlc01" / "usr" / "save", "\"cemu\""},
        {cemu / "mlc01", "null"},
        {both, "\"ryujinx\""},
        {capital, "null"},
        {temp.path(), "null"},
        {ryujinx.native() + std::string("\0/x", 3), "null"},
        {(ryujinx / "bis" / "user" / "save").native() + std::string(1, '\0'), "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detect(c.path), c.answer) << c.path;
}

TEST_F(TitleCommands, NamesTheDefaultRyujinxSaveRootOnlyForRyujinx) {
    struct Case {
        std::optional<std::string> appdata;
        const char* platform;
        const char* answer;
    };
    // Platform names match by exact case. The byte FF is not valid UTF-8, so the reply carries the
    // replacement character U+FFFD, written as EF BF BD, in its place.
    const Case cases[] = {
        {"/home/u/AppData", "ryujinx", "\"/home/u/AppData/Ryujinx/bis/user/save\""},
        {"/home/u/AppData", "Ryujinx", "null"},
        {"/home/u/AppData", "cemu", "null"},
        {std::string("/home/\xFF"), "ryujinx", "\"/home/\xEF\xBF\xBD/Ryujinx/bis/user/save\""},
        {std::nullopt, "ryujinx", "null"},
    };
    for (const Case& c : cases) {
        // Scoped to one pass of the loop, so that both commands below see the same APPDATA.
        ScopedEnv env("APPDATA", c.appdata);
        Reply reply = call(&default_save_root, "default_save_root",
                           std::string("{\"platform\":\"") + c.platform + "\"}");
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.json, c.answer) << c.platform;
        // The command without arguments must give the same reply, null included.
        if (std::string_view(c.platform) == "ryujinx") {
            Reply root = call(&default_ryujinx_root, "default_ryujinx_root", "{}");
            EXPECT_EQ(root.json, reply.json);
        }
    }
}

TEST_F(TitleCommands, RejectsAMissingArgumentWithTheShellsText) {
    Reply reply = call(&default_save_root, "default_save_root", "{}");
    EXPECT_FALSE(reply.ok);
    // This failure is a bare JSON string, unlike the object with kind and message that an unknown
    // platform gets from list_titles.
    EXPECT_EQ(reply.json,
              "\"invalid args `platform` for command `default_save_root`: command "
              "default_save_root missing required key platform\"");
    // With both keys absent, path is the one reported.
    Reply both_missing = call(&list_titles, "list_titles", "{}");
    EXPECT_FALSE(both_missing.ok);
    EXPECT_NE(both_missing.json.find("missing required key path"), std::string::npos);
}

TEST_F(TitleCommands, ListsTitlesOfTheNamedPlatform) {
    const fs::path save_dir = temp.path() / "bis" / "user" / "save" / "0000000000000001";
    // The file holds the title id as eight little-endian bytes, which gives both the title_id and
    // the total_bytes of 8 expected below.
    test::write_file(save_dir / "ExtraData0", test::little_endian(0x0100000000001000));
    const std::string path_arg = "\"path\":\"" + temp.path().string() + "\"";

    Reply ryujinx =
        call(&list_titles, "list_titles", "{" + path_arg + ",\"platform\":\"ryujinx\"}");
    EXPECT_TRUE(ryujinx.ok);
    // The first check ties the command to the scanner; the literal after it pins the format, which
    // a change to both sides would otherwise slip past.
    EXPECT_EQ(ryujinx.json, to_json(scan_ryujinx_saves(temp.path())));
    EXPECT_EQ(ryujinx.json,
              "[{\"title_id\":\"0100000000001000\",\"human_name\":null,"
              "\"subtree_path\":\"" +
                  save_dir.string() + "\",\"total_bytes\":8}]");

    // The same tree holds nothing in the Cemu layout, so the list is empty rather than an error.
    Reply cemu = call(&list_titles, "list_titles", "{" + path_arg + ",\"platform\":\"cemu\"}");
    EXPECT_TRUE(cemu.ok);
    EXPECT_EQ(cemu.json, "[]");

    // A directory that does not exist also counts as having no titles.
    Reply missing =
        call(&list_titles, "list_titles",
             "{\"path\":\"" + (temp.path() / "gone").string() + "\",\"platform\":\"ryujinx\"}");
    EXPECT_TRUE(missing.ok);
    EXPECT_EQ(missing.json, "[]");
}

TEST_F(TitleCommands, RefusesAPlatformItCannotScan) {
    // Here a name in the wrong case is an error, whereas default_save_root answers null for one.
    Reply reply = call(&list_titles, "list_titles", R"({"path":"/x","platform":"Cemu"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json,
              R"({"kind":"bad_input","message":"bad input: unknown platform for scan: Cemu"})");
}

}  // namespace
}  // namespace vorn::commands
