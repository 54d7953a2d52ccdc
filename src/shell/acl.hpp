#pragma once

// Which of the shell's built-in ("plugin:") commands the page may call. The data is fixed
// at build time; the program's own commands stand outside it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shell {

struct PermissionRule {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
};

struct PermissionGroup {
    std::string identifier;
    std::string description;
    // A member without a colon names a rule of the same table; "core:path:default" names
    // the default group of another table.
    std::vector<std::string> members;
};

struct PermissionTable {
    std::optional<PermissionGroup> default_group;
    std::map<std::string, PermissionRule> rules;
    std::map<std::string, PermissionGroup> groups;
};

enum class Origin : unsigned char { Local, Remote };

struct CommandGrant {
    Origin origin = Origin::Local;
    std::string remote_url_pattern;  // only for Origin::Remote
    std::vector<std::string> window_label_patterns;
    std::vector<std::string> webview_label_patterns;
    std::optional<int> scope_reference;
};

struct GrantTable {
    std::map<std::string, std::vector<CommandGrant>> allowed_commands;
    std::map<std::string, std::vector<CommandGrant>> denied_commands;
    bool check_app_commands = false;
};

struct AccessState {
    std::map<std::string, PermissionTable> tables;
    GrantTable grants;
};

// The shell's name for the command that answers its own version (app group).
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The 13 tables and the grants of window "main" to the default groups of core, deep-link,
// dialog and sql.
AccessState build_access_state();

// Glob over labels: '*' any run of characters, '?' one character, the rest literal.
bool glob_match(std::string_view pattern, std::string_view text);

struct CallSite {
    std::string_view window_label;
    std::string_view webview_label;
    bool local_origin = false;
    std::string_view page_url;  // what a remote grant's pattern is matched against
};

// True when a "plugin:" command may run for this caller: not denied, and some grant under
// its key fits the origin and a window or webview label pattern.
bool is_allowed(const AccessState& access, std::string_view command, const CallSite& caller);

}  // namespace vorn::shell
