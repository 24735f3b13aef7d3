/*
 * Tests permission handling in three layers: the per-namespace manifests, expand_permissions
 * resolving references into command and scope sets, and the page-access table that check_page_call
 * consults for each call by command name, window label and origin. The manifests and the table are
 * built once in function-local statics and shared by every test; tests that change the table work
 * on a copy. Counts and orders are pinned exactly, so adding or removing one command or default
 * member moves several expected numbers at once. GlobPattern and the opener URL scope are tested
 * as the pieces the table's checks rely on.
 */
#include "context/permissions.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/origins.hpp"

namespace kasmo {
namespace {

const PermissionManifests& manifests() {
  // Built on first use and kept for the whole test binary; the table below is derived from this
  // same instance.
  static const PermissionManifests m = build_permission_manifests();
  return m;
}

const PageAccessTable& page_table() {
  static const PageAccessTable t = build_page_access_table(manifests());
  return t;
}

// Keys in the map's own iteration order, which the ordering tests compare against.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  return keys;
}

std::size_t position(const std::vector<std::string>& keys, std::string_view key) {
  // Index of key, or keys.size() when it is absent, so a missing key fails the +1 adjacency checks
  // instead of crashing.
  return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
}

// For example, refusal("plugin:process|exit") is "Command plugin:process|exit not allowed by ACL".
std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

// The refusal text, or "" when the call may proceed.
std::string outcome(const PageAccessTable& t, std::string_view command, std::string_view window,
                    std::string_view origin) {
  auto r = check_page_call(t, command, window, origin);
  // Folding success into an empty string lets one EXPECT_EQ check both the decision and the
  // refusal text.
  return r ? "" : r.error().text();
}

// --- manifests ---------------------------------------------------------------

TEST(PermissionManifests, CountsPerNamespace) {
  struct Row {
    const char* ns;
    std::size_t commands, rules, defaults;
  };
  // Commands count distinct names across allowed and denied lists; rules are two per command,
  // allow and deny, except opener's 7, which is 3 × 2 plus allow-default-urls. core has no rules
  // of its own, only a default set of 9 members.
  const Row rows[] = {
      {"autostart", 3, 6, 3},       {"core", 0, 0, 9},
      {"core:app", 16, 32, 8},      {"core:event", 4, 8, 4},
      {"core:image", 5, 10, 5},     {"core:menu", 22, 44, 22},
      {"core:path", 8, 16, 8},      {"core:resources", 1, 2, 1},
      {"core:tray", 12, 24, 12},    {"core:webview", 18, 36, 4},
      {"core:window", 79, 158, 28}, {"global-shortcut", 5, 10, 0},
      {"notification", 17, 34, 17}, {"opener", 3, 7, 3},
      {"process", 2, 4, 2},         {"updater", 4, 8, 4},
  };
  // Exactly these 16 namespaces; a missing or extra one fails here, before the per-row checks.
  ASSERT_EQ(manifests().size(), std::size(rows));
  std::size_t all_commands = 0, all_rules = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ns);
    const auto it = manifests().find(row.ns);
    ASSERT_NE(it, manifests().end());
    const PermissionManifest& m = it->second;
    std::set<std::string> commands;
    for (const auto& [id, rule] : m.rules) {
      commands.insert(rule.allowed_commands.begin(), rule.allowed_commands.end());
      commands.insert(rule.denied_commands.begin(), rule.denied_commands.end());
    }
    EXPECT_EQ(commands.size(), row.commands);
    EXPECT_EQ(m.rules.size(), row.rules);
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->members.size(), row.defaults);
    EXPECT_TRUE(m.sets.empty());
    all_commands += commands.size();
    all_rules += m.rules.size();
  }
  // The totals cross-check the rows: 199 commands, and 399 rules = 2 × 199 + 1 for the one rule
  // without a command.
  EXPECT_EQ(all_commands, 199u);
  EXPECT_EQ(all_rules, 399u);
}

TEST(PermissionManifests, PatternRulesNameOneCommandEach) {
  std::size_t patterned = 0;
  for (const auto& [ns, m] : manifests()) {
    for (const auto& [id, rule] : m.rules) {
      SCOPED_TRACE(ns + " " + id);
      EXPECT_EQ(rule.identifier, id);
      EXPECT_EQ(id.find('_'), std::string::npos);
      EXPECT_FALSE(rule.description.has_value());
      EXPECT_FALSE(rule.denied_scope.has_value());
      // The single commandless rule is checked in its own test; every other rule follows the
      // allow-/deny- pattern.
      if (id == "allow-default-urls") continue;
      ++patterned;
      EXPECT_FALSE(rule.allowed_scope.has_value());
      const bool allow = id.starts_with("allow-");
      const auto& named = allow ? rule.allowed_commands : rule.denied_commands;
      const auto& other = allow ? rule.denied_commands : rule.allowed_commands;
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(other.empty());
      // Example: set_icon_as_template becomes set-icon-as-template, giving the pair
      // allow-set-icon-as-template and deny-set-icon-as-template.
      std::string hyphenated = named[0];
      std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + hyphenated);
      // Its partner exists.
      EXPECT_TRUE(m.rules.contains((allow ? "deny-" : "allow-") + hyphenated));
    }
  }
  // 398 is the 399 rules minus allow-default-urls.
  EXPECT_EQ(patterned, 398u);
  const auto& tray = manifests().at("core:tray").rules;
  EXPECT_EQ(tray.at("allow-set-icon-as-template").allowed_commands, std::vector<std::string>{"set_icon_as_template"});
  EXPECT_EQ(tray.at("deny-set-icon-as-template").denied_commands, std::vector<std::string>{"set_icon_as_template"});
  const auto& app = manifests().at("core:app").rules;
  EXPECT_EQ(app.at("allow-shell-version").allowed_commands, std::vector<std::string>{"shell_version"});
  EXPECT_TRUE(app.contains("deny-shell-version"));
}

TEST(PermissionManifests, KeysIterateInByteOrder) {
  const auto namespaces = keys_of(manifests());
  EXPECT_EQ(namespaces.front(), "autostart");
  EXPECT_EQ(namespaces.back(), "updater");
  // Byte order puts a key directly before the keys it prefixes, so core is followed by core:app,
  // and 'c' sorts before 'g'.
  EXPECT_EQ(position(namespaces, "core") + 1, position(namespaces, "core:app"));
  EXPECT_LT(position(namespaces, "core:window"), position(namespaces, "global-shortcut"));

  const auto window = keys_of(manifests().at("core:window").rules);
  // The first differing character decides: in internal against is, 'n' comes before 's'.
  EXPECT_EQ(position(window, "allow-internal-toggle-maximize") + 1, position(window, "allow-is-always-on-top"));
  const auto tray = keys_of(manifests().at("core:tray").rules);
  // A prefix sorts before its longer forms, so set-icon comes right before set-icon-as-template.
  EXPECT_EQ(position(tray, "allow-set-icon") + 1, position(tray, "allow-set-icon-as-template"));
  const auto app = keys_of(manifests().at("core:app").rules);
  // Here 'e' before 'h' puts set-dock-visibility ahead of shell-version.
  EXPECT_EQ(position(app, "allow-set-dock-visibility") + 1, position(app, "allow-shell-version"));
  for (const auto& [ns, m] : manifests()) {
    const auto ids = keys_of(m.rules);
    // Because 'a' sorts before 'd', every allow- id must precede every deny- id; find_if finds the
    // boundary and both halves are checked.
    const auto first_deny = std::find_if(ids.begin(), ids.end(), [](auto& id) { return id.starts_with("deny-"); });
    EXPECT_TRUE(std::all_of(ids.begin(), first_deny, [](auto& id) { return id.starts_with("allow-"); })) << ns;
    EXPECT_TRUE(std::all_of(first_deny, ids.end(), [](auto& id) { return id.starts_with("deny-"); })) << ns;
  }
}

TEST(PermissionManifests, SharedCommandNamesGetRulesInEachNamespace) {
  // Each command name is expected as a separate rule in every listed namespace; the lists are in
  // namespace iteration order, so found must match in both content and order.
  const std::map<std::string, std::vector<std::string>> shared = {
      {"close", {"core:resources", "core:window"}},
      {"exit", {"core:app", "process"}},
      {"is_enabled", {"autostart", "core:menu", "core:window"}},
      {"new", {"core:image", "core:menu", "core:tray"}},
      {"register_listener", {"core:app", "notification"}},
      {"remove_listener", {"core:app", "notification"}},
      {"set_enabled", {"core:menu", "core:window"}},
      {"set_icon", {"core:menu", "core:tray", "core:window"}},
      {"set_title", {"core:tray", "core:window"}},
      {"show", {"core:window", "notification"}},
  };
  for (const auto& [command, namespaces] : shared) {
    std::string id = command;
    std::replace(id.begin(), id.end(), '_', '-');
    std::vector<std::string> found;
    for (const auto& [ns, m] : manifests()) {
      if (m.rules.contains("allow-" + id)) found.push_back(ns);
    }
    EXPECT_EQ(found, namespaces) << command;
  }
}

TEST(PermissionManifests, DefaultSetsHoldTheirMembersInStoredOrder) {
  // Members keep their stored order, not byte order: core:path:default comes before
  // core:event:default.
  EXPECT_EQ(manifests().at("core").default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(manifests().at("opener").default_set->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  const auto& app = manifests().at("core:app").default_set->members;
  EXPECT_EQ(app[0], "allow-version");
  EXPECT_EQ(app[2], "allow-shell-version");
  // Every default member names a rule or a namespace's default set.
  for (const auto& [ns, m] : manifests()) {
    for (const std::string& member : m.default_set->members) {
      // A member without ':' belongs to its own namespace and gets that prefix, so opener's
      // allow-open-url becomes opener:allow-open-url; a member such as core:path:default is
      // already qualified.
      const std::string qualified = member.find(':') == std::string::npos ? ns + ":" + member : member;
      const std::string_view refs[] = {qualified};
      EXPECT_TRUE(expand_permissions(manifests(), refs).has_value()) << ns << " " << member;
    }
  }
}

TEST(PermissionManifests, DefaultUrlsRuleCarriesFourScopesAndNoCommand) {
  const PermissionRule& rule = manifests().at("opener").rules.at("allow-default-urls");
  EXPECT_TRUE(rule.allowed_commands.empty());
  EXPECT_TRUE(rule.denied_commands.empty());
  ASSERT_TRUE(rule.allowed_scope.has_value());
  // One object per URL glob, in stored order.
  const std::vector<Json> expected = {JsonObject{{"url", "mailto:*"}}, JsonObject{{"url", "tel:*"}},
                                      JsonObject{{"url", "http://*"}}, JsonObject{{"url", "https://*"}}};
  EXPECT_EQ(*rule.allowed_scope, expected);
  // to_json_text writes compact JSON without spaces.
  EXPECT_EQ(to_json_text(rule.allowed_scope->front()), R"({"url":"mailto:*"})");
}

// --- expansion ---------------------------------------------------------------

std::set<std::string, std::less<>> expand_allowed(std::string_view reference) {
  const std::string_view refs[] = {reference};
  auto e = expand_permissions(manifests(), refs);
  EXPECT_TRUE(e.has_value()) << reference;
  // On failure an empty set comes back, so the caller's comparison reports the difference instead
  // of touching a missing value.
  return e ? e->allowed_commands : std::set<std::string, std::less<>>{};
}

TEST(PermissionExpansion, ResolvesDefaultSetsAndRules) {
  // 92 is the sum of the nine core default sets: path 8, event 4, window 28, webview 4, app 8,
  // image 5, resources 1, menu 22, tray 12.
  EXPECT_EQ(expand_allowed("core:default").size(), 92u);
  // Expanded names have the form plugin:<name>|<command>, with the core: prefix dropped from the
  // namespace, so core:path's join becomes plugin:path|join.
  EXPECT_EQ(expand_allowed("core:path:default"),
            (std::set<std::string, std::less<>>{"plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
                                                "plugin:path|is_absolute", "plugin:path|join", "plugin:path|normalize",
                                                "plugin:path|resolve", "plugin:path|resolve_directory"}));
  // A default set with no members expands to nothing without failing.
  EXPECT_TRUE(expand_allowed("global-shortcut:default").empty());
  EXPECT_EQ(expand_allowed("process:default"),
            (std::set<std::string, std::less<>>{"plugin:process|exit", "plugin:process|restart"}));

  // A scope-only rule adds no command, only one plugin_scopes entry keyed by the bare namespace.
  const std::string_view urls[] = {"opener:allow-default-urls"};
  auto e = expand_permissions(manifests(), urls);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->allowed_commands.empty());
  ASSERT_EQ(e->plugin_scopes.size(), 1u);
  EXPECT_EQ(e->plugin_scopes.at("opener").allow.size(), 4u);

  // A deny rule fills denied_commands with the same plugin: naming.
  const std::string_view deny[] = {"core:window:deny-set-title"};
  e = expand_permissions(manifests(), deny);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->denied_commands, (std::set<std::string, std::less<>>{"plugin:window|set_title"}));
}

TEST(PermissionExpansion, ReferencesThatNameNothingFail) {
  // Each misses differently: close lives in core:window rather than core, allow-nothing is no
  // rule, nowhere is no namespace, allow-exit has no namespace, allow_restart uses an underscore,
  // and Window has the wrong case.
  for (std::string_view ref : {"core:allow-close", "core:window:allow-nothing", "nowhere:default", "allow-exit",
                               "process:allow_restart", "core:Window:default"}) {
    const std::string_view refs[] = {ref};
    auto e = expand_permissions(manifests(), refs);
    ASSERT_FALSE(e.has_value()) << ref;
    EXPECT_TRUE(e.error().text().starts_with("unknown permission ")) << e.error().text();
  }
}

TEST(PermissionExpansion, ScopesOfARuleReachedTwiceCountOnce) {
  // opener:default already includes allow-default-urls, so the rule is reached twice, and its four
  // scopes must not be added a second time.
  const std::string_view refs[] = {"opener:default", "opener:allow-default-urls"};
  auto e = expand_permissions(manifests(), refs);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->plugin_scopes.at("opener").allow.size(), 4u);
}

// --- page-access table ---------------------------------------------------------

TEST(PageAccessTable, HoldsTheExpandedGrant) {
  const PageAccessTable& t = page_table();
  // 119 is the per-namespace total below: 8+3+4+5+22+17+2+8+1+1+12+4+4+28.
  EXPECT_EQ(t.allowed_plugin_commands.size(), 119u);
  EXPECT_TRUE(t.denied_plugin_commands.empty());
  EXPECT_FALSE(t.check_app_commands);

  std::map<std::string, int> per_namespace;
  for (const auto& [key, grants] : t.allowed_plugin_commands) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // "plugin:" is 7 characters; in plugin:app|version the '|' is at index 10, so substr(7, 3)
    // gives app.
    per_namespace[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u) << key;
    // Every grant is limited, by a single pattern, to the window labelled main.
    ASSERT_EQ(grants[0].window_patterns.size(), 1u) << key;
    EXPECT_EQ(grants[0].window_patterns[0].text(), "main") << key;
  }
  EXPECT_EQ(per_namespace, (std::map<std::string, int>{{"app", 8},
                                                       {"autostart", 3},
                                                       {"event", 4},
                                                       {"image", 5},
                                                       {"menu", 22},
                                                       {"notification", 17},
                                                       {"opener", 2},
                                                       {"path", 8},
                                                       {"process", 1},
                                                       {"resources", 1},
                                                       {"tray", 12},
                                                       {"updater", 4},
                                                       {"webview", 4},
                                                       {"window", 28}}));
  for (const char* key : {"plugin:app|shell_version", "plugin:app|version", "plugin:process|restart",
                          "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir", "plugin:window|title",
                          "plugin:window|internal_toggle_maximize", "plugin:webview|internal_toggle_devtools",
                          "plugin:tray|set_icon_as_template", "plugin:menu|set_as_help_menu_for_nsapp"}) {
    EXPECT_TRUE(t.allowed_plugin_commands.contains(key)) << key;
  }

  // Only opener carries a scope, equal to the allow-default-urls entries and with no deny entries.
  ASSERT_EQ(keys_of(t.plugin_scopes), std::vector<std::string>{"opener"});
  EXPECT_EQ(t.plugin_scopes.at("opener").allow, *manifests().at("opener").rules.at("allow-default-urls").allowed_scope);
  EXPECT_TRUE(t.plugin_scopes.at("opener").deny.empty());
}

TEST(PageAccessTable, ChecksCallsByNameWindowAndOrigin) {
  struct Case {
    const char* command;
    const char* window;
    std::string_view origin;
    bool allowed;
  };
  const Case cases[] = {
      // What the interface calls.
      {"plugin:event|listen", "main", kAppOrigin, true},
      {"plugin:event|unlisten", "main", kAppOrigin, true},
      {"plugin:updater|check", "main", kAppOrigin, true},
      {"plugin:updater|download_and_install", "main", kAppOrigin, true},
      {"plugin:process|restart", "main", kAppOrigin, true},
      {"plugin:autostart|is_enabled", "main", kAppOrigin, true},
      {"plugin:notification|notify", "main", kAppOrigin, true},
      {"plugin:window|title", "main", kAppOrigin, true},
      // Outside the grant.
      {"plugin:process|exit", "main", kAppOrigin, false},
      {"plugin:global-shortcut|register", "main", kAppOrigin, false},
      {"plugin:window|set_title", "main", kAppOrigin, false},
      {"plugin:window|set_size", "main", kAppOrigin, false},
      {"plugin:opener|open_path", "main", kAppOrigin, false},
      {"plugin:webview|create_webview", "main", kAppOrigin, false},
      // Exact, case-sensitive names only.
      {"plugin:updater|Check", "main", kAppOrigin, false},
      {"plugin:Updater|check", "main", kAppOrigin, false},
      {"plugin:updater", "main", kAppOrigin, false},
      {"plugin:updater|", "main", kAppOrigin, false},
      {"plugin:core:window|title", "main", kAppOrigin, false},
      {"plugin:updater|check ", "main", kAppOrigin, false},
      // Application commands from our page pass, known or not: the dispatcher answers unknown ones.
      {"get_settings", "main", kAppOrigin, true},
      {"get_setings", "main", kAppOrigin, true},
      {"Plugin:updater|check", "main", kAppOrigin, true},
      {"", "main", kAppOrigin, true},
      // Windows other than "main" lose plugin commands, not application commands.
      {"plugin:updater|check", "settings", kAppOrigin, false},
      {"plugin:updater|check", "Main", kAppOrigin, false},
      {"plugin:updater|check", "main2", kAppOrigin, false},
      {"plugin:updater|check", "", kAppOrigin, false},
      {"get_settings", "settings", kAppOrigin, true},
      // Any other origin is refused everything.
      {"plugin:updater|check", "main", "https://example.com", false},
      {"get_settings", "main", "https://example.com", false},
      {"plugin:event|listen", "main", kAssetOrigin, false},
      {"get_settings", "main", kAssetOrigin, false},
      {"get_settings", "main", "kasmo://localhost:8080", false},
      {"get_settings", "main", "kasmo://localhost.example.com", false},
      {"get_settings", "main", "KASMO://localhost", false},
      {"get_settings", "main", "http://localhost", false},
      {"get_settings", "main", "", false},
  };
  for (const Case& c : cases) {
    const std::string expected = c.allowed ? "" : refusal(c.command);
    EXPECT_EQ(outcome(page_table(), c.command, c.window, c.origin), expected)
        << c.command << " from " << c.window << " at " << c.origin;
  }
}

TEST(PageAccessTable, DenialWinsOverAllowanceWhateverTheWindow) {
  // A copy, so the edits below leave the shared table unchanged for other tests.
  PageAccessTable t = page_table();
  // The denial's own window pattern plays no part.
  t.denied_plugin_commands["plugin:updater|check"].push_back({{*GlobPattern::compile("elsewhere")}});
  t.denied_plugin_commands["get_settings"].push_back({{*GlobPattern::compile("main")}});
  // The command is allowed for main, yet a denial filed under its exact name refuses it.
  EXPECT_EQ(outcome(t, "plugin:updater|check", "main", kAppOrigin), refusal("plugin:updater|check"));
  // Denial is per exact name, so another updater command keeps its allowance.
  EXPECT_EQ(outcome(t, "plugin:updater|download", "main", kAppOrigin), "");
  // Application commands from our page are not looked up at all...
  EXPECT_EQ(outcome(t, "get_settings", "main", kAppOrigin), "");
  // ...unless the table asks for it; then they need an allowance of their own.
  t.check_app_commands = true;
  // With the flag set, get_settings has no allowance and is refused.
  EXPECT_EQ(outcome(t, "get_settings", "main", kAppOrigin), refusal("get_settings"));
  t.allowed_plugin_commands["app_version"].push_back({{*GlobPattern::compile("main")}});
  EXPECT_EQ(outcome(t, "app_version", "main", kAppOrigin), "");
  // An allowance does not lift the origin check.
  EXPECT_EQ(outcome(t, "app_version", "main", "https://example.com"), refusal("app_version"));
}

TEST(PageAccessTable, WindowPatternsAreGlobs) {
  PageAccessTable t;
  // One grant with two patterns; a label passes when any one of them matches.
  t.allowed_plugin_commands["plugin:window|title"].push_back(
      {{*GlobPattern::compile("meeting-*"), *GlobPattern::compile("pop?p")}});
  // '*' may match nothing (meeting-), '?' needs exactly one character (popp fails pop?p), and
  // matching is anchored at both ends (xmeeting-1 fails).
  for (const auto& [label, allowed] : std::vector<std::pair<const char*, bool>>{{"meeting-1", true},
                                                                                {"meeting-", true},
                                                                                {"meeting", false},
                                                                                {"popup", true},
                                                                                {"pop-p", true},
                                                                                {"popp", false},
                                                                                {"xmeeting-1", false},
                                                                                {"main", false}}) {
    EXPECT_EQ(check_page_call(t, "plugin:window|title", label, kAppOrigin).has_value(), allowed) << label;
  }
}

TEST(GlobPattern, MatchesTheWholeTextCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The pattern has to cover the whole text, so main does not match mainx.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "mainx", false},
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"https://*", "https://a/b/c?d=e#f", true},
      {"https://*", "https://", true},
      {"https://*", "http://a", false},
      {"*.wav", "a/b.c.wav", true},
      {"a*b*c", "axxbyybzzc", true},
      {"a*b*c", "axxbyyc_", false},
      {"a**b", "ab", true},
      {"?", "ç", true},
      {"??", "ç", false},
      {"w[0-9]", "w7", true},
      {"w[0-9]", "wx", false},
      {"w[!0-9]", "wx", true},
      {"w[!0-9]", "w7", false},
      {"[]a]", "]", true},
      {"[a-]", "-", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
  };
  for (const Case& c : cases) {
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g.has_value()) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  // An unclosed bracket or a reversed range such as z-a is rejected at compile time instead of
  // matching nothing.
  for (const char* bad : {"[abc", "w[", "[!", "[z-a]"}) EXPECT_FALSE(GlobPattern::compile(bad).has_value()) << bad;
}

TEST(PageAccessTable, OpenerUrlScope) {
  for (const char* url : {"mailto:info@example.com", "tel:+905551112233", "http://example.com",
                          "https://example.com/a?b", "https://", "mailto:"}) {
    EXPECT_TRUE(check_opener_url(page_table(), url).has_value()) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://example.com", " https://example.com",
                          "ftp://example.com", "https:example.com", "smb://host/share", ""}) {
    // Refused: other schemes, an upper-case scheme, a leading space, https without //, and the
    // empty string.
    auto r = check_opener_url(page_table(), url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().text(), "Not allowed to open url " + std::string(url));
  }
  // A second argument naming the program is appended to the refusal as " with <program>"; it does
  // not change the decision for an allowed URL.
  EXPECT_EQ(check_opener_url(page_table(), "file:///tmp/x", "firefox").error().text(),
            "Not allowed to open url file:///tmp/x with firefox");
  EXPECT_TRUE(check_opener_url(page_table(), "https://example.com", "firefox").has_value());

  PageAccessTable t = page_table();
  // A deny entry overrides the allow globs for the URLs it matches and leaves the rest allowed.
  t.plugin_scopes["opener"].deny.push_back(JsonObject{{"url", "https://blocked.example/*"}});
  EXPECT_FALSE(check_opener_url(t, "https://blocked.example/x").has_value());
  EXPECT_TRUE(check_opener_url(t, "https://example.com/x").has_value());
  // With no opener scope at all, every URL is refused.
  t.plugin_scopes.clear();
  EXPECT_FALSE(check_opener_url(t, "https://example.com/x").has_value());
}

}  // namespace
}  // namespace kasmo
