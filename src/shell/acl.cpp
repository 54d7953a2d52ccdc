/*
 * Decides which caller may run which command. build_access_state turns constant tables of command
 * names into allow and deny rules, then walks the default groups from four starting tables and
 * makes a grant for each allowed command it reaches, limited to local pages in window "main".
 * is_allowed later looks a command up by its full key, such as "plugin:window|title", and tests
 * the grants it finds against the caller, denials first. Commands are spelled with underscores but
 * rule ids and group members with hyphens, and the two must correspond or building the state
 * fails.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace vorn::shell {
namespace {

// One row of kTables. The spans own nothing: they point at the constexpr arrays below, which last
// as long as the program. A row may have no commands, as "core" does, and then its members must
// all name other tables.
struct TableDefinition {
    std::string_view key;
    // Bare names without the table's prefix. command_key adds the table later, so "new" can stand
    // in the image, menu and tray tables and still give three separate keys.
    std::span<const std::string_view> commands;
    // A member is either a rule id of the same table, such as "allow-emit", or another table's
    // group, such as "core:path:default". The colon is what tells them apart in collect_allowed.
    std::span<const std::string_view> default_members;
};

// Here and below the array sizes are written out. An entry too many does not compile, but a size
// too large leaves empty names at the end, which in a command list would become the rules "allow-"
// and "deny-".
constexpr std::array<std::string_view, 14> kAppCommands{"app_hide",
                                                        "app_show",
                                                        "bundle_type",
                                                        "default_window_icon",
                                                        "fetch_data_store_identifiers",
                                                        "identifier",
                                                        "name",
                                                        "register_listener",
                                                        "remove_data_store",
                                                        "remove_listener",
                                                        "set_app_theme",
                                                        "set_dock_visibility",
                                                        kShellVersionCommand,
                                                        "version"};
constexpr std::array<std::string_view, 4> kEventCommands{"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 5> kImageCommands{"from_bytes", "from_path", "new", "rgba",
                                                         "size"};
// Being listed here only creates the rules. A new command also needs its "allow-" member in
// kMenuDefault before window "main" may call it, and the same holds for the other tables.
constexpr std::array<std::string_view, 22> kMenuCommands{"append",
                                                         "create_default",
                                                         "get",
                                                         "insert",
                                                         "is_checked",
                                                         "is_enabled",
                                                         "items",
                                                         "new",
                                                         "popup",
                                                         "prepend",
                                                         "remove",
                                                         "remove_at",
                                                         "set_accelerator",
                                                         "set_as_app_menu",
                                                         "set_as_help_menu_for_nsapp",
                                                         "set_as_window_menu",
                                                         "set_as_windows_menu_for_nsapp",
                                                         "set_checked",
                                                         "set_enabled",
                                                         "set_icon",
                                                         "set_text",
                                                         "text"};
constexpr std::array<std::string_view, 8> kPathCommands{
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 1> kResourcesCommands{"close"};
constexpr std::array<std::string_view, 11> kTrayCommands{"get_by_id",
                                                         "new",
                                                         "remove_by_id",
                                                         "set_icon",
                                                         "set_icon_as_template",
                                                         "set_menu",
                                                         "set_show_menu_on_left_click",
                                                         "set_temp_dir_path",
                                                         "set_title",
                                                         "set_tooltip",
                                                         "set_visible"};
// Only four of these 18 are in kWebviewDefault. The others, among them creating, closing and
// moving webviews, have rules but get no grant from build_access_state.
constexpr std::array<std::string_view, 18> kWebviewCommands{"clear_all_browsing_data",
                                                            "create_webview",
                                                            "create_webview_window",
                                                            "get_all_webviews",
                                                            "internal_toggle_devtools",
                                                            "print",
                                                            "reparent",
                                                            "set_webview_auto_resize",
                                                            "set_webview_background_color",
                                                            "set_webview_focus",
                                                            "set_webview_position",
                                                            "set_webview_size",
                                                            "set_webview_zoom",
                                                            "webview_close",
                                                            "webview_hide",
                                                            "webview_position",
                                                            "webview_show",
                                                            "webview_size"};
// 26 of these 76 are in kWindowDefault. The other 50, such as "close", "set_title" and
// "start_dragging", are refused by is_allowed unless a grant is added to the state from elsewhere.
constexpr std::array<std::string_view, 76> kWindowCommands{"available_monitors",
                                                           "center",
                                                           "close",
                                                           "create",
                                                           "current_monitor",
                                                           "cursor_position",
                                                           "destroy",
                                                           "get_all_windows",
                                                           "hide",
                                                           "inner_position",
                                                           "inner_size",
                                                           "internal_toggle_maximize",
                                                           "is_always_on_top",
                                                           "is_closable",
                                                           "is_decorated",
                                                           "is_enabled",
                                                           "is_focused",
                                                           "is_fullscreen",
                                                           "is_maximizable",
                                                           "is_maximized",
                                                           "is_minimizable",
                                                           "is_minimized",
                                                           "is_resizable",
                                                           "is_visible",
                                                           "maximize",
                                                           "minimize",
                                                           "monitor_from_point",
                                                           "outer_position",
                                                           "outer_size",
                                                           "primary_monitor",
                                                           "request_user_attention",
                                                           "scale_factor",
                                                           "set_always_on_bottom",
                                                           "set_always_on_top",
                                                           "set_background_color",
                                                           "set_badge_count",
                                                           "set_badge_label",
                                                           "set_closable",
                                                           "set_content_protected",
                                                           "set_cursor_grab",
                                                           "set_cursor_icon",
                                                           "set_cursor_position",
                                                           "set_cursor_visible",
                                                           "set_decorations",
                                                           "set_effects",
                                                           "set_enabled",
                                                           "set_focus",
                                                           "set_focusable",
                                                           "set_fullscreen",
                                                           "set_icon",
                                                           "set_ignore_cursor_events",
                                                           "set_max_size",
                                                           "set_maximizable",
                                                           "set_min_size",
                                                           "set_minimizable",
                                                           "set_overlay_icon",
                                                           "set_position",
                                                           "set_progress_bar",
                                                           "set_resizable",
                                                           "set_shadow",
                                                           "set_simple_fullscreen",
                                                           "set_size",
                                                           "set_size_constraints",
                                                           "set_skip_taskbar",
                                                           "set_theme",
                                                           "set_title",
                                                           "set_title_bar_style",
                                                           "set_visible_on_all_workspaces",
                                                           "show",
                                                           "start_dragging",
                                                           "start_resize_dragging",
                                                           "theme",
                                                           "title",
                                                           "toggle_maximize",
                                                           "unmaximize",
                                                           "unminimize"};
// Only "get_current" is in the default group, so registering and unregistering have rules but no
// grant.
constexpr std::array<std::string_view, 4> kDeepLinkCommands{"get_current", "is_registered",
                                                            "register", "unregister"};
constexpr std::array<std::string_view, 3> kDialogCommands{"message", "open", "save"};
// "execute" is the one command here that kSqlDefault leaves out, so the default grants cover
// "select" but not "execute".
constexpr std::array<std::string_view, 4> kSqlCommands{"close", "execute", "load", "select"};

// These nine members lead to the nine "core:" rows of kTables. A further "core:" row would get its
// rules but no grants until its group is named here or in another group that is walked.
constexpr std::array<std::string_view, 9> kCoreDefault{
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};
// Seven of the 14 app commands. "allow-shell-version" has to equal "allow-" plus the hyphenated
// kShellVersionCommand, so changing that constant to another name means changing this member too,
// or its lookup in collect_allowed fails.
constexpr std::array<std::string_view, 7> kAppDefault{
    "allow-version",        "allow-name",        "allow-shell-version",
    "allow-identifier",     "allow-bundle-type", "allow-register-listener",
    "allow-remove-listener"};
constexpr std::array<std::string_view, 4> kEventDefault{"allow-listen", "allow-unlisten",
                                                        "allow-emit", "allow-emit-to"};
constexpr std::array<std::string_view, 5> kImageDefault{
    "allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"};
// All 22 menu commands, in another order than kMenuCommands. The order has no effect, since each
// member is looked up by its id and the resulting keys are collected in a sorted map.
constexpr std::array<std::string_view, 22> kMenuDefault{"allow-new",
                                                        "allow-append",
                                                        "allow-prepend",
                                                        "allow-insert",
                                                        "allow-remove",
                                                        "allow-remove-at",
                                                        "allow-items",
                                                        "allow-get",
                                                        "allow-popup",
                                                        "allow-create-default",
                                                        "allow-set-as-app-menu",
                                                        "allow-set-as-window-menu",
                                                        "allow-text",
                                                        "allow-set-text",
                                                        "allow-is-enabled",
                                                        "allow-set-enabled",
                                                        "allow-set-accelerator",
                                                        "allow-set-as-windows-menu-for-nsapp",
                                                        "allow-set-as-help-menu-for-nsapp",
                                                        "allow-is-checked",
                                                        "allow-set-checked",
                                                        "allow-set-icon"};
constexpr std::array<std::string_view, 8> kPathDefault{
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};
constexpr std::array<std::string_view, 1> kResourcesDefault{"allow-close"};
// All 11 tray commands. "allow-new" and "allow-set-icon" also occur in the menu group, but each is
// resolved in its own table, giving "plugin:tray|new" here and "plugin:menu|new" there.
constexpr std::array<std::string_view, 11> kTrayDefault{"allow-new",
                                                        "allow-get-by-id",
                                                        "allow-remove-by-id",
                                                        "allow-set-icon",
                                                        "allow-set-menu",
                                                        "allow-set-tooltip",
                                                        "allow-set-title",
                                                        "allow-set-visible",
                                                        "allow-set-temp-dir-path",
                                                        "allow-set-icon-as-template",
                                                        "allow-set-show-menu-on-left-click"};
// Three queries and the devtools toggle. Any other webview command needs its own member here to
// reach window "main".
constexpr std::array<std::string_view, 4> kWebviewDefault{
    "allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
    "allow-internal-toggle-devtools"};
// 25 of these members read state: sizes, positions, flags, monitors, title and theme. The
// exception is "allow-internal-toggle-maximize", which lets the page change the window.
constexpr std::array<std::string_view, 26> kWindowDefault{
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-internal-toggle-maximize"};
constexpr std::array<std::string_view, 1> kDeepLinkDefault{"allow-get-current"};
// Covers all three dialog commands. The extra ids "allow-ask" and "allow-confirm" are not needed
// here, because both stand for "message", which is already allowed.
constexpr std::array<std::string_view, 3> kDialogDefault{"allow-message", "allow-save",
                                                         "allow-open"};
constexpr std::array<std::string_view, 3> kSqlDefault{"allow-close", "allow-load", "allow-select"};

// The row order does not matter, because build_access_state fills the whole map before it reads
// any table. The keys must differ: emplace keeps the first table and silently drops a second one
// with the same key.
constexpr std::array<TableDefinition, 13> kTables{{
    {"core", {}, kCoreDefault},
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesDefault},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"deep-link", kDeepLinkCommands, kDeepLinkDefault},
    {"dialog", kDialogCommands, kDialogDefault},
    {"sql", kSqlCommands, kSqlDefault},
}};

// The tables whose default groups window "main" is granted.
constexpr std::array<std::string_view, 4> kGrantedDefaults{"core", "deep-link", "dialog", "sql"};
// Used as a glob pattern by grant_fits. It holds no '*' or '?', so it fits the label "main" alone
// and not, for example, "main2".
constexpr std::string_view kMainWindow = "main";

// Turns a command name into the part of a rule id after "allow-" or "deny-": "set_as_app_menu"
// becomes "set-as-app-menu". The command itself keeps its underscores in the rule and in the final
// key.
std::string hyphenated(std::string_view command) {
    std::string out(command);
    std::ranges::replace(out, '_', '-');
    return out;
}

// The suffix and the command are separate arguments because a rule id need not be named after the
// command it controls: "allow-ask" allows "message". If an id is already in the table, emplace
// leaves the first rule in place.
void add_rule_pair(PermissionTable& table, const std::string& suffix, std::string_view command) {
    std::string allow = "allow-" + suffix;
    std::string deny = "deny-" + suffix;
    table.rules.emplace(allow, PermissionRule{allow, {std::string(command)}, {}});
    // The deny rule carries its command in the last list and leaves the allowed list empty.
    // collect_allowed reads only the allowed list, so a deny rule named in a default group would
    // add no grant.
    table.rules.emplace(deny, PermissionRule{deny, {}, {std::string(command)}});
}

// Makes the rules first and then copies the default group as it is. Members are not checked
// against the rules here, so a misspelled one goes unnoticed until collect_allowed looks it up.
PermissionTable build_table(const TableDefinition& definition) {
    PermissionTable table;
    for (std::string_view command : definition.commands)
        add_rule_pair(table, hyphenated(command), command);
    // These two pairs add ids but no new commands. Allowing "ask" or "confirm" therefore leads to
    // the same key as allowing "message", namely "plugin:dialog|message".
    if (definition.key == "dialog") {
        // Asking and confirming are message boxes with other buttons.
        add_rule_pair(table, "ask", "message");
        add_rule_pair(table, "confirm", "message");
    }
    // The members are copied into owned strings. The group is set even for a table without
    // commands, which collect_allowed relies on when it reads default_group without testing it.
    table.default_group =
        PermissionGroup{"default", "",
                        std::vector<std::string>(definition.default_members.begin(),
                                                 definition.default_members.end())};
    return table;
}

// Builds the key under which grants are stored and looked up. "core:window" with "set_title" gives
// "plugin:window|set_title", while "sql" with "load" gives "plugin:sql|load".
std::string command_key(std::string_view table_key, std::string_view command) {
    // 5 is the length of "core:". Only the local view is shortened, so the caller's table key
    // still finds its table.
    if (table_key.starts_with("core:")) table_key.remove_prefix(5);
    std::string key = "plugin:";
    key += table_key;
    key += '|';
    key += command;
    return key;
}

// Walks a default group, following members that name other tables' groups.
void collect_allowed(const std::map<std::string, PermissionTable>& tables,
                     const std::string& table_key, std::map<std::string, bool>& keys) {
    // at throws when no table has this name, so a wrong table name in a group stops the state from
    // being built instead of leaving out some grants.
    const PermissionTable& table = tables.at(table_key);
    for (const std::string& member : table.default_group->members) {
        // The last colon is the one to split at: "core:path:default" must give the table
        // "core:path", where the first colon would give "core" and walk the same group again. The
        // text after the colon is not looked at, because the default group is the one followed in
        // any case.
        if (auto colon = member.rfind(':'); colon != std::string::npos) {
            // Nothing here remembers the tables already visited, so groups must not name each
            // other in a circle. In the present tables the walk goes one step down, from "core" to
            // rows whose members are all rule ids.
            collect_allowed(tables, member.substr(0, colon), keys);
            continue;
        }
        // The rule is looked up in the current table only. A member must therefore match one of
        // this table's ids exactly, hyphens included, or the lookup fails.
        const PermissionRule& rule = table.rules.at(member);
        // The map serves as a set: a command reached by two members or two groups is stored once
        // and so gets a single grant.
        for (const std::string& command : rule.allowed_commands)
            keys[command_key(table_key, command)] = true;
    }
}

// A grant fits when both its origin and one of its labels fit. The origin is tested first, so a
// matching label cannot make up for a page from the wrong origin.
bool grant_fits(const CommandGrant& grant, const CallSite& caller) {
    // A local grant needs a local caller and ignores the page address. Any other grant needs a
    // caller that is not local and an address matching its pattern, so a remote grant never fits a
    // local page, even with the pattern "*".
    bool origin_fits =
        grant.origin == Origin::Local
            ? caller.local_origin
            : !caller.local_origin && glob_match(grant.remote_url_pattern, caller.page_url);
    if (!origin_fits) return false;
    // An empty pattern list matches nothing, so a grant with neither webview nor window patterns
    // fits no caller.
    auto matches = [](const std::vector<std::string>& patterns, std::string_view label) {
        return std::ranges::any_of(patterns,
                                   [&](const std::string& p) { return glob_match(p, label); });
    };
    // One matching label is enough. The grants made by build_access_state name the window "main",
    // so they fit a webview inside that window whatever the webview's own label is.
    return matches(grant.webview_label_patterns, caller.webview_label) ||
           matches(grant.window_label_patterns, caller.window_label);
}

}  // namespace

AccessState build_access_state() {
    AccessState access;
    // All tables have to exist before the first group is walked, because "core" comes first in
    // kTables and its members name rows that follow it.
    for (const TableDefinition& definition : kTables)
        access.tables.emplace(definition.key, build_table(definition));

    // Collecting the keys before making grants removes duplicates across the four starting groups.
    // With the present tables this gives 95 keys, 88 of them through "core". The bool is always
    // true and is not read.
    std::map<std::string, bool> keys;
    for (std::string_view table_key : kGrantedDefaults)
        collect_allowed(access.tables, std::string(table_key), keys);
    for (const auto& [key, unused] : keys) {
        // A fresh grant for each key, since the last one was moved into the state.
        CommandGrant grant;
        // A page from a remote origin fits none of these grants, even when it is shown in window
        // "main".
        grant.origin = Origin::Local;
        grant.window_label_patterns = {std::string(kMainWindow)};
        // The grant is appended to the key's list, as a command can have several grants and
        // is_allowed needs just one of them to fit.
        access.grants.allowed_commands[key].push_back(std::move(grant));
    }
    // is_allowed does not consult this flag. A command without an entry in allowed_commands is
    // refused there whatever its value.
    access.grants.check_app_commands = false;
    return access;
}

// Compares byte by byte and must use up the whole text, so "main" does not match "main2". '?'
// takes exactly one byte, which means a character of several UTF-8 bytes needs several of them.
// Slashes and dots have no special role, and there is no escape character.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with one backtrack point for the last '*'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for an empty run. `star` and `resume` record where to return
            // if the rest of the pattern does not fit; an earlier star is forgotten, as
            // lengthening the run of the last one is enough.
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // The star takes one more byte and the rest of the pattern is tried again. For "a*c"
            // on "abbc", 'c' fails at positions 1 and 2, `resume` moves to 3, and 'c' then matches
            // there. `resume` only grows, so the loop ends.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up, so remaining stars can stand for nothing, while any other remaining
    // character means no match. An empty text thus matches "" and "*" but not "?".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Denials are tested before grants, so a fitting denial wins over any number of fitting grants.
// `command` must be the full key as command_key writes it: "plugin:window|title" can be found, a
// bare "title" does not match the keys made here.
bool is_allowed(const AccessState& access, std::string_view command, const CallSite& caller) {
    const std::string key(command);
    if (auto denied = access.grants.denied_commands.find(key);
        denied != access.grants.denied_commands.end()) {
        // A denial counts only for the callers it fits. For others the search goes on below, where
        // they still need a fitting grant. build_access_state itself adds no denials.
        if (std::ranges::any_of(denied->second,
                                [&](const CommandGrant& g) { return grant_fits(g, caller); }))
            return false;
    }
    auto allowed = access.grants.allowed_commands.find(key);
    // Refusal is the default: a command that has rules in a table but no grant, such as
    // "plugin:sql|execute" after build_access_state, ends here.
    if (allowed == access.grants.allowed_commands.end()) return false;
    return std::ranges::any_of(allowed->second,
                               [&](const CommandGrant& g) { return grant_fits(g, caller); });
}

}  // namespace vorn::shell
