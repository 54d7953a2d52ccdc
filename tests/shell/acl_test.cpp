/*
 * Checks which shell commands a window may call and how a call travels to its handler. The first
 * half inspects the built access state and asks is_allowed about single commands, windows and
 * origins. The second half sends calls through route_invocation with fake handlers that record
 * what reached them: a plain name goes to the program handler, while a plugin name must pass the
 * access check before the builtins run. The last test makes handlers and the reply channel run out
 * of memory and expects exactly one answer.
 */
#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "shell/acl.hpp"
#include "shell/router.hpp"
#include "test_support/case_name.hpp"

namespace vorn::shell {
namespace {

// Built on first use and then shared by the tests and their routers, which read it through a const
// reference. Being static, it outlives each router that is given it.
const AccessState& access() {
    static const AccessState state = build_access_state();
    return state;
}

TEST(AccessState, HoldsThirteenTablesAndNinetyFiveLocalGrantsForMain) {
    const AccessState& state = access();
    EXPECT_EQ(state.tables.size(), 13U);
    // The total covers the named rules of the tables; the default group of each is checked apart
    // and not counted.
    std::size_t rules = 0;
    for (const auto& [key, table] : state.tables) {
        rules += table.rules.size();
        ASSERT_TRUE(table.default_group.has_value()) << key;
        EXPECT_EQ(table.default_group->identifier, "default");
    }
    EXPECT_EQ(rules, 344U);
    // A table may have no rules of its own and still carry a default group, as core does.
    EXPECT_TRUE(state.tables.at("core").rules.empty());
    EXPECT_EQ(state.tables.at("core:window").rules.size(), 152U);
    EXPECT_EQ(state.tables.at("dialog").rules.at("allow-ask").allowed_commands,
              std::vector<std::string>{"message"});

    EXPECT_EQ(state.grants.allowed_commands.size(), 95U);
    EXPECT_TRUE(state.grants.denied_commands.empty());
    EXPECT_FALSE(state.grants.check_app_commands);
    // Each command has one grant, bound to the window label main and to local pages. The empty
    // webview patterns mean that the window label alone decides the match.
    for (const auto& [key, grants] : state.grants.allowed_commands) {
        ASSERT_EQ(grants.size(), 1U) << key;
        EXPECT_EQ(grants[0].origin, Origin::Local) << key;
        EXPECT_EQ(grants[0].window_label_patterns, std::vector<std::string>{"main"}) << key;
        EXPECT_TRUE(grants[0].webview_label_patterns.empty()) << key;
        EXPECT_FALSE(grants[0].scope_reference.has_value()) << key;
    }
}

struct AclCase {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a failing
// parameter; without it the struct would appear as raw bytes.
void PrintTo(const AclCase& c, std::ostream* os) {
    *os << c.command << " in " << c.window << (c.local ? " from the page" : " from elsewhere");
}

class AclRule : public testing::TestWithParam<AclCase> {};

TEST_P(AclRule, DecidesByGrantWindowAndOrigin) {
    const AclCase& c = GetParam();
    // The webview takes the window's label, so a case cannot pass or fail because the two labels
    // disagree.
    CallSite caller{.window_label = c.window,
                    .webview_label = c.window,
                    .local_origin = c.local,
                    .page_url = {}};
    EXPECT_EQ(is_allowed(access(), c.command, caller), c.allowed) << c.command << " " << c.window;
}

// The cases show that a grant covers a single command, not its plugin: sql|select is allowed while
// sql|execute is refused. The dialog|open cases then vary one thing at a time, namely the window,
// the case of its label, the origin and a trailing space, and each change turns the answer to
// refused. The core:window spelling is refused too, although window|title is granted.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, AclRule,
    testing::Values(AclCase{"plugin:dialog|open", "main", true, true},
                    AclCase{"plugin:dialog|message", "main", true, true},
                    AclCase{"plugin:dialog|save", "main", true, true},
                    AclCase{"plugin:sql|execute", "main", true, false},
                    AclCase{"plugin:sql|load", "main", true, true},
                    AclCase{"plugin:sql|select", "main", true, true},
                    AclCase{"plugin:sql|close", "main", true, true},
                    AclCase{"plugin:deep-link|get_current", "main", true, true},
                    AclCase{"plugin:deep-link|register", "main", true, false},
                    AclCase{"plugin:deep-link|unregister", "main", true, false},
                    AclCase{"plugin:deep-link|is_registered", "main", true, false},
                    AclCase{"plugin:window|set_title", "main", true, false},
                    AclCase{"plugin:window|close", "main", true, false},
                    AclCase{"plugin:window|minimize", "main", true, false},
                    AclCase{"plugin:window|start_dragging", "main", true, false},
                    AclCase{"plugin:window|internal_toggle_maximize", "main", true, true},
                    AclCase{"plugin:window|title", "main", true, true},
                    AclCase{"plugin:app|shell_version", "main", true, true},
                    AclCase{"plugin:app|app_hide", "main", true, false},
                    AclCase{"plugin:webview|print", "main", true, false},
                    AclCase{"plugin:menu|set_icon", "main", true, true},
                    AclCase{"plugin:dialog|open", "settings", true, false},
                    AclCase{"plugin:dialog|open", "Main", true, false},
                    AclCase{"plugin:dialog|open", "main", false, false},
                    AclCase{"plugin:fs|read_file", "main", true, false},
                    AclCase{"plugin:core:window|title", "main", true, false},
                    AclCase{"plugin:dialog|open ", "main", true, false}),
    [](const testing::TestParamInfo<AclCase>& param_info) {
        const AclCase& c = param_info.param;
        // Two cases differ only by a trailing space, so the index keeps names apart.
        return case_name(std::string(c.command) + " in " + c.window +
                         (c.local ? " local " : " remote ") + std::to_string(param_info.index));
    });

// A pattern must cover the whole text, so the final s in a-ends fails *-end, and a star may stand
// for nothing. For *-*-end against a-b-c-end, a matcher that gives the second star just b finds -c
// where it needs -end, so it must go back and let the star take b-c.
TEST(GlobMatch, MatchesStarsAndQuestionMarks) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("ma*", "main"));
    EXPECT_TRUE(glob_match("m?in", "main"));
    EXPECT_TRUE(glob_match("*-*-end", "a-b-c-end"));
    EXPECT_FALSE(glob_match("*-end", "a-ends"));
}

// The fakes write here and the tests read it, which shows both the handler a call reached and the
// answer it got.
struct Recorded {
    std::vector<std::string> program_calls;
    std::vector<std::string> builtin_calls;
    std::vector<commands::Reply> replies;
};

class RecordingBuiltins final : public BuiltinCommands {
public:
    // Keeps a reference, so the Recorded object must outlive this one.
    explicit RecordingBuiltins(Recorded& r) : recorded_(r) {}
    void run(std::string_view command, const json::Value&, ReplyFn reply) override {
        recorded_.builtin_calls.emplace_back(command);
        // Replies before returning, so a test can look at the replies as soon as route comes back.
        reply(commands::Reply{true, "null"});
    }

private:
    Recorded& recorded_;
};

class Routing : public testing::Test {
protected:
    void route(std::string_view name, std::string_view window, bool local) {
        route_invocation(router_, name, "{}", window, local,
                         [this](commands::Reply r) { recorded_.replies.push_back(std::move(r)); });
    }

    // Declared ahead of builtins_ and router_, which both write to it: members are built in this
    // order and destroyed in reverse, so it is there for as long as they are.
    Recorded recorded_;
    RecordingBuiltins builtins_{recorded_};
    Router router_{access(),
                   [this](std::string_view name, std::string, ReplyFn reply) {
                       // Returning false tells the router that the name is not a program command,
                       // and the router then sends the not found answer itself. On true the
                       // handler has taken over the reply.
                       if (name != "list_folders") return false;
                       recorded_.program_calls.emplace_back(name);
                       reply(commands::Reply{true, "[]"});
                       return true;
                   },
                   builtins_};
};

TEST_F(Routing, ProgramCommandsPassWithoutLookupFromAnyWindowOrOrigin) {
    route("list_folders", "main", true);
    // A window without grants and a foreign origin would both fail the access check, so success
    // here shows that program commands do not go through it.
    route("list_folders", "other", false);
    EXPECT_EQ(recorded_.program_calls.size(), 2U);
    ASSERT_EQ(recorded_.replies.size(), 2U);
    EXPECT_TRUE(recorded_.replies[1].ok);
}

TEST_F(Routing, AnUnknownProgramNameIsNotFound) {
    route("no_such_command", "main", true);
    ASSERT_EQ(recorded_.replies.size(), 1U);
    EXPECT_FALSE(recorded_.replies[0].ok);
    // The rejection is a JSON string, so the quotes belong to the expected text.
    EXPECT_EQ(recorded_.replies[0].json, R"("Command no_such_command not found")");
}

TEST_F(Routing, ARefusedBuiltinNeverRunsAndNamesItselfInTheRejection) {
    // Three different causes give the same wording: a command without a grant, a granted command
    // called from a foreign origin, and a command that no table knows.
    route("plugin:sql|execute", "main", true);
    route("plugin:dialog|open", "main", false);
    route("plugin:nothing|here", "main", true);
    EXPECT_TRUE(recorded_.builtin_calls.empty());
    ASSERT_EQ(recorded_.replies.size(), 3U);
    EXPECT_EQ(recorded_.replies[0].json, R"("Command plugin:sql|execute not allowed by ACL")");
    EXPECT_EQ(recorded_.replies[1].json, R"("Command plugin:dialog|open not allowed by ACL")");
    EXPECT_EQ(recorded_.replies[2].json, R"("Command plugin:nothing|here not allowed by ACL")");
}

TEST_F(Routing, AnAllowedBuiltinReachesTheShell) {
    route("plugin:dialog|message", "main", true);
    // The builtins receive the full name, with the plugin prefix still on it.
    EXPECT_EQ(recorded_.builtin_calls, std::vector<std::string>{"plugin:dialog|message"});
    EXPECT_TRUE(recorded_.program_calls.empty());
}

class OutOfMemoryBuiltins final : public BuiltinCommands {
public:
    // Throws without touching the reply function, so an answer can only come from the router.
    void run(std::string_view, const json::Value&, ReplyFn) override { throw std::bad_alloc(); }
};

// A road, or the channel itself, that runs out of memory before it answers leaves the router
// to answer, once.
TEST(RoutingOutOfMemory, EveryRoadIsAnsweredOnceThatMemoryRanOut) {
    OutOfMemoryBuiltins builtins;
    const Router router{access(),
                        [](std::string_view name, std::string, ReplyFn) -> bool {
                            if (name == "list_folders") throw std::bad_alloc();
                            return false;
                        },
                        builtins};
    const commands::Reply out_of_memory{
        false, R"({"kind":"internal","message":"internal: out of memory"})"};
    const commands::Reply not_found{false, R"("Command no_such_command not found")"};
    struct Case {
        const char* name;
        // With 1, the first reply attempt throws and the second gets through. For no_such_command
        // this means that the not found answer is lost and the out of memory answer replaces it.
        int failing_replies;  // how many times the channel runs out of memory
        commands::Reply answer;
    };
    for (const Case& c :
         {Case{"list_folders", 0, out_of_memory}, Case{"list_folders", 1, out_of_memory},
          Case{"plugin:app|name", 0, out_of_memory}, Case{"no_such_command", 0, not_found},
          Case{"no_such_command", 1, out_of_memory}}) {
        SCOPED_TRACE(std::string(c.name) + " failing " + std::to_string(c.failing_replies));
        std::vector<commands::Reply> replies;
        int failures_left = c.failing_replies;
        route_invocation(router, c.name, "{}", "main", true,
                         [&replies, &failures_left](commands::Reply r) {
                             // The counter is compared before it is lowered: starting from 1, the
                             // first call sees 1 and throws, and the next sees 0 and stores the
                             // reply.
                             if (failures_left-- > 0) throw std::bad_alloc();
                             replies.push_back(std::move(r));
                         });
        // Comparing whole vectors checks the content and the count together, so a missing or a
        // second answer fails as well.
        EXPECT_EQ(replies, std::vector<commands::Reply>{c.answer});
    }
}

}  // namespace
}  // namespace vorn::shell
