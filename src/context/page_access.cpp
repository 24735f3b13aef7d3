#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "context/origins.hpp"
#include "context/permissions.hpp"

namespace kasmo {
namespace {

// What the page is granted, for the window "main". The process plugin's
// default set would add `exit`; the page may only restart.
constexpr std::string_view kPageGrant[] = {
    "core:default",    "autostart:default", "notification:default",
    "updater:default", "opener:default",    "process:allow-restart",
};
constexpr std::string_view kPageWindow = "main";

// The grant is fixed data; failing to resolve it is a defect of the program.
[[noreturn]] void fatal(const AppError& e) {
  std::fputs(fmt::format("[context] page-access table: {}\n", e.text()).c_str(), stderr);
  std::abort();
}

bool covers(const std::vector<CommandGrant>& grants, std::string_view window_label) {
  for (const CommandGrant& g : grants) {
    for (const GlobPattern& p : g.window_patterns) {
      if (p.matches(window_label)) return true;
    }
  }
  return false;
}

// Scope values are objects whose "url" text is a glob over the whole URL.
bool any_url_matches(const std::vector<Json>& values, std::string_view url) {
  for (const Json& v : values) {
    const Json* pattern = v.find("url");
    if (pattern == nullptr || !pattern->is_string()) continue;
    auto glob = GlobPattern::compile(pattern->as_string());
    if (glob && glob->matches(url)) return true;
  }
  return false;
}

}  // namespace

CallOrigin call_origin(std::string_view origin) {
  return origin == kAppOrigin ? CallOrigin::Local : CallOrigin::Remote;
}

PageAccessTable build_page_access_table(const PermissionManifests& manifests) {
  auto expansion = expand_permissions(manifests, kPageGrant);
  if (!expansion) fatal(expansion.error());
  auto window = GlobPattern::compile(kPageWindow);
  if (!window) fatal(window.error());
  const CommandGrant grant{.window_patterns = {*window}};

  PageAccessTable table;
  for (const std::string& key : expansion->allowed_commands)
    table.allowed_plugin_commands.emplace(key, std::vector{grant});
  for (const std::string& key : expansion->denied_commands)
    table.denied_plugin_commands.emplace(key, std::vector{grant});
  table.plugin_scopes = std::move(expansion->plugin_scopes);
  table.check_app_commands = false;
  return table;
}

Result<void> check_page_call(const PageAccessTable& table, std::string_view command, std::string_view window_label,
                             std::string_view origin) {
  const CallOrigin caller = call_origin(origin);
  // Every grant is for the program's own page, so only that page can match
  // one. A denial matches whatever the window; it wins over any allowance.
  bool permitted = false;
  if (caller == CallOrigin::Local && !table.denied_plugin_commands.contains(command)) {
    const auto allowed = table.allowed_plugin_commands.find(command);
    permitted = allowed != table.allowed_plugin_commands.end() && covers(allowed->second, window_label);
  }
  const bool plugin = command.starts_with("plugin:");
  if (permitted || (!plugin && caller == CallOrigin::Local && !table.check_app_commands)) return {};
  return fail(fmt::format("Command {} not allowed by ACL", command));
}

Result<void> check_opener_url(const PageAccessTable& table, std::string_view url,
                              std::optional<std::string_view> with) {
  const auto scope = table.plugin_scopes.find("opener");
  if (scope != table.plugin_scopes.end() && !any_url_matches(scope->second.deny, url) &&
      any_url_matches(scope->second.allow, url)) {
    return {};
  }
  if (with) return fail(fmt::format("Not allowed to open url {} with {}", url, *with));
  return fail(fmt::format("Not allowed to open url {}", url));
}

}  // namespace kasmo
