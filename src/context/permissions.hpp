#pragma once
// The permission manifests of the framework's built-in command namespaces,
// the page-access table resolved from them for our page, and the check that
// every page call passes before it reaches a command.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/glob_pattern.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kasmo {

// Maps keyed by text iterate in byte order of their keys.
template <class T>
using ByteOrderedMap = std::map<std::string, T, std::less<>>;

// --- manifests --------------------------------------------------------------

struct PermissionRule {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<Json>> allowed_scope;
  std::optional<std::vector<Json>> denied_scope;
};

// A member is a rule or set of the group's own namespace ("allow-listen"), or,
// prefixed by a namespace and a colon, of that namespace ("core:path:default").
struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_set;
  ByteOrderedMap<PermissionRule> rules;
  ByteOrderedMap<PermissionGroup> sets;
};

// Namespace name ("core:window", "opener") to its manifest.
using PermissionManifests = ByteOrderedMap<PermissionManifest>;

// The sixteen manifests. Fixed data: built once at start, never changed.
PermissionManifests build_permission_manifests();

// The key a page call uses for a built-in command: "plugin:" + namespace +
// "|" + command, where a core namespace drops its "core:" prefix.
std::string plugin_command_key(std::string_view manifest_namespace, std::string_view command);

// --- expansion ----------------------------------------------------------------

struct ScopeLists {
  std::vector<Json> allow;
  std::vector<Json> deny;
  bool operator==(const ScopeLists&) const = default;
};

struct PermissionExpansion {
  std::set<std::string, std::less<>> allowed_commands;  // call keys, see plugin_command_key
  std::set<std::string, std::less<>> denied_commands;
  ByteOrderedMap<ScopeLists> plugin_scopes;  // by plugin name ("opener")
};

// Expands references of the form "<namespace>:<rule or set>" ("core:default",
// "process:allow-restart") through the manifests. Fails on a reference that
// names nothing.
Result<PermissionExpansion> expand_permissions(const PermissionManifests& manifests,
                                               std::span<const std::string_view> references);

// --- page access ------------------------------------------------------------

// Whether the calling page is the program's own (origin kAppOrigin) or any
// other page.
enum class CallOrigin { Local, Remote };
CallOrigin call_origin(std::string_view origin);

// One permission for one command. Grants cover only the program's own page;
// other origins are granted nothing.
struct CommandGrant {
  std::vector<GlobPattern> window_patterns;
};

struct PageAccessTable {
  ByteOrderedMap<std::vector<CommandGrant>> allowed_plugin_commands;
  ByteOrderedMap<std::vector<CommandGrant>> denied_plugin_commands;
  ByteOrderedMap<ScopeLists> plugin_scopes;
  // Off: application commands from the program's own page are not looked up.
  bool check_app_commands = false;
};

// The page's grant, expanded: the default sets of the core namespaces,
// autostart, notification, updater and opener, and the process plugin's
// restart alone, for the window "main".
PageAccessTable build_page_access_table(const PermissionManifests& manifests);

// `command` is the full name as called ("plugin:<namespace>|<command>" or an
// application command's bare name), `origin` the calling page's
// scheme://host[:port]. Fails with "Command <name> not allowed by ACL".
// Application commands from the program's own page always pass; the
// dispatcher answers unknown ones.
Result<void> check_page_call(const PageAccessTable& table, std::string_view command, std::string_view window_label,
                             std::string_view origin);

// The opener's URL scope for open_url: no deny pattern and at least one allow
// pattern must match the whole URL. Fails with "Not allowed to open url <url>",
// plus " with <program>" when the call named one.
Result<void> check_opener_url(const PageAccessTable& table, std::string_view url,
                              std::optional<std::string_view> with = std::nullopt);

}  // namespace kasmo
