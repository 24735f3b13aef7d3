/*
 * Builds the permission manifests from the fixed namespace table and flattens permission
 * references into command keys and scopes. Every command of a namespace becomes an "allow-" and a
 * "deny-" rule named after the command with "_" turned into "-"; the opener also gets a rule that
 * carries only URL scopes, and each namespace gets a "default" set whose members are further
 * references. `expand_permissions` resolves references against these manifests with an `Expander`,
 * following sets recursively, visiting each rule or set once, and collecting
 * "plugin:<name>|<command>" keys and per-plugin scope lists. The manifests have to be built before
 * they can be expanded.
 */
#include "context/permissions.hpp"

#include <algorithm>
#include <iterator>
#include <ranges>

#include <fmt/format.h>

namespace kasmo {
namespace {

// One namespace: its commands and its default set's members in stored order,
// each a blank-separated list. Every command gets an allow- and a deny-rule.
struct NamespaceData {
  std::string_view name;
  std::string_view commands;
  // Members without a colon resolve inside this namespace; "core:path:default" names another
  // namespace's default set.
  std::string_view default_members;
};

// clang-format off
constexpr NamespaceData kNamespaces[] = {
    {"autostart", "disable enable is_enabled",
     "allow-enable allow-disable allow-is-enabled"},
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default core:app:default "
     "core:image:default core:resources:default core:menu:default core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon exit fetch_data_store_identifiers identifier name "
     "register_listener remove_data_store remove_listener set_app_theme set_dock_visibility shell_version "
     "supports_multiple_windows version",
     "allow-version allow-name allow-shell-version allow-identifier allow-bundle-type allow-register-listener "
     "allow-remove-listener allow-supports-multiple-windows"},
    {"core:event", "emit emit_to listen unlisten",
     "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
     "set_checked set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items allow-get "
     "allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu allow-text allow-set-text "
     "allow-is-enabled allow-set-enabled allow-set-accelerator allow-set-as-windows-menu-for-nsapp "
     "allow-set-as-help-menu-for-nsapp allow-is-checked allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname allow-extname allow-basename "
     "allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu allow-set-tooltip allow-set-title "
     "allow-set-visible allow-set-temp-dir-path allow-set-icon-as-template allow-set-icon-with-as-template "
     "allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews internal_toggle_devtools print "
     "reparent set_webview_auto_resize set_webview_background_color set_webview_focus set_webview_position "
     "set_webview_size set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size allow-internal-toggle-devtools"},
    {"core:window",
     "activity_name available_monitors center close create current_monitor cursor_position destroy get_all_windows "
     "hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled "
     "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
     "maximize minimize monitor_from_point outer_position outer_size primary_monitor request_user_attention "
     "scale_factor scene_identifier set_always_on_bottom set_always_on_top set_background_color set_badge_count "
     "set_badge_label set_closable set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
     "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable set_fullscreen "
     "set_fullscreen_on_monitor set_icon set_ignore_cursor_events set_max_size set_maximizable set_min_size "
     "set_minimizable set_overlay_icon set_position set_progress_bar set_resizable set_shadow set_simple_fullscreen "
     "set_size set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title toggle_maximize "
     "unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position allow-inner-size "
     "allow-outer-size allow-is-fullscreen allow-is-minimized allow-is-maximized allow-is-focused allow-is-decorated "
     "allow-is-resizable allow-is-maximizable allow-is-minimizable allow-is-closable allow-is-visible "
     "allow-is-enabled allow-title allow-current-monitor allow-primary-monitor allow-monitor-from-point "
     "allow-available-monitors allow-cursor-position allow-theme allow-is-always-on-top allow-activity-name "
     "allow-scene-identifier allow-internal-toggle-maximize"},
    {"global-shortcut", "is_registered register register_all unregister unregister_all", ""},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
     "list_channels notify permission_state register_action_types register_listener remove_active remove_listener "
     "request_permission show",
     "allow-is-permission-granted allow-request-permission allow-notify allow-register-action-types "
     "allow-register-listener allow-remove-listener allow-cancel allow-get-pending allow-remove-active "
     "allow-get-active allow-check-permissions allow-show allow-batch allow-list-channels allow-delete-channel "
     "allow-create-channel allow-permission-state"},
    {"opener", "open_path open_url reveal_item_in_dir",
     "allow-open-url allow-reveal-item-in-dir allow-default-urls"},
    {"process", "exit restart", "allow-exit allow-restart"},
    {"updater", "check download download_and_install install",
     "allow-check allow-download allow-install allow-download-and-install"},
};
// clang-format on

// A core namespace's commands are called under the name after "core:".
std::string_view plugin_name(std::string_view ns) {
  // "core:window" becomes "window"; names without the prefix, such as "opener", are returned
  // unchanged.
  constexpr std::string_view kCorePrefix = "core:";
  if (ns.starts_with(kCorePrefix)) ns.remove_prefix(kCorePrefix.size());
  return ns;
}

// Empty pieces are dropped, so an empty list gives no words and doubled blanks do no harm; "core"
// has no commands and so gets no rules.
std::vector<std::string> words(std::string_view list) {
  std::vector<std::string> out;
  for (auto w : std::views::split(list, ' ')) {
    if (!w.empty()) out.emplace_back(w.begin(), w.end());
  }
  return out;
}

// "is_enabled" becomes "is-enabled", matching the member names in the default sets.
std::string hyphenated(std::string_view command) {
  std::string s(command);
  std::ranges::replace(s, '_', '-');
  return s;
}

// The opener's address patterns; it grants no command.
PermissionRule default_urls_rule() {
  // Each pattern becomes an object {"url": pattern}, the shape the opener's scope check reads.
  std::vector<Json> scope;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    JsonObject value;
    value.emplace("url", Json(url));
    scope.emplace_back(std::move(value));
  }
  PermissionRule rule;
  rule.identifier = "allow-default-urls";
  rule.allowed_scope = std::move(scope);
  return rule;
}

// For "process" this gives the rules allow-exit, deny-exit, allow-restart and deny-restart, keyed
// by their identifiers.
PermissionManifest build_manifest(const NamespaceData& data) {
  PermissionManifest m;
  for (const std::string& command : words(data.commands)) {
    const std::string id = hyphenated(command);
    PermissionRule allow;
    allow.identifier = "allow-" + id;
    allow.allowed_commands = {command};
    PermissionRule deny;
    deny.identifier = "deny-" + id;
    deny.denied_commands = {command};
    m.rules.emplace(allow.identifier, std::move(allow));
    m.rules.emplace(deny.identifier, std::move(deny));
  }
  // Only the opener's default set names "allow-default-urls", so this rule is added to that
  // manifest alone.
  if (data.name == "opener") {
    PermissionRule rule = default_urls_rule();
    m.rules.emplace(rule.identifier, std::move(rule));
  }
  // Every namespace gets a default set, an empty one when its member list is empty, as for
  // "global-shortcut".
  m.default_set = PermissionGroup{.identifier = "default", .description = "", .members = words(data.default_members)};
  return m;
}

// Holds state across several `expand` calls: `seen_` is shared by every reference given to one
// expansion, so a rule reached from two grants is added once.
class Expander {
 public:
  explicit Expander(const PermissionManifests& manifests) : manifests_(manifests) {}

  // A reference with no colon is looked up in `own_namespace`; "process:allow-restart" splits at
  // its last colon into namespace "process" and identifier "allow-restart". "default" is checked
  // against the default set first, then identifiers are looked up among rules and after that among
  // named sets. Members of a set are expanded with that set's namespace as their own.
  Result<void> expand(std::string_view own_namespace, std::string_view reference) {
    std::string_view ns = own_namespace;
    std::string_view id = reference;
    // Identifiers hold no colon; namespace names may ("core:path:default").
    if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
      ns = reference.substr(0, colon);
      id = reference.substr(colon + 1);
    }
    const auto manifest = manifests_.find(ns);
    if (manifest == manifests_.end()) return unknown(ns, id);
    // Each rule and set counts once, however often it is reached; this also
    // ends any cycle of sets.
    if (!seen_.insert(fmt::format("{}:{}", ns, id)).second) return {};

    const PermissionGroup* group = nullptr;
    if (id == "default" && manifest->second.default_set) {
      group = &*manifest->second.default_set;
    } else if (const auto rule = manifest->second.rules.find(id); rule != manifest->second.rules.end()) {
      add_rule(ns, rule->second);
      return {};
    } else if (const auto set = manifest->second.sets.find(id); set != manifest->second.sets.end()) {
      group = &set->second;
    } else {
      return unknown(ns, id);
    }
    // The first failing member ends the whole expansion with its error; what was collected so far
    // is never handed out.
    for (const std::string& member : group->members) {
      if (auto r = expand(ns, member); !r) return r;
    }
    return {};
  }

  // Moves the result out, so it is meant to be called once, after the last `expand`.
  PermissionExpansion take() { return std::move(out_); }

 private:
  static Result<void> unknown(std::string_view ns, std::string_view id) {
    return fail(fmt::format("unknown permission {}:{}", ns, id));
  }

  // Commands are stored under their full key, for example "plugin:process|restart"; scope entries
  // are appended under the plugin name, e.g. "opener", in the order the rules are reached.
  void add_rule(std::string_view ns, const PermissionRule& rule) {
    for (const auto& c : rule.allowed_commands) out_.allowed_commands.insert(plugin_command_key(ns, c));
    for (const auto& c : rule.denied_commands) out_.denied_commands.insert(plugin_command_key(ns, c));
    if (!rule.allowed_scope && !rule.denied_scope) return;
    // Scopes of our rules grant no command of their own: they apply to every
    // command of the plugin.
    ScopeLists& scope = out_.plugin_scopes[std::string(plugin_name(ns))];
    if (rule.allowed_scope) std::ranges::copy(*rule.allowed_scope, std::back_inserter(scope.allow));
    if (rule.denied_scope) std::ranges::copy(*rule.denied_scope, std::back_inserter(scope.deny));
  }

  const PermissionManifests& manifests_;
  std::set<std::string, std::less<>> seen_;
  PermissionExpansion out_;
};

}  // namespace

PermissionManifests build_permission_manifests() {
  PermissionManifests manifests;
  for (const NamespaceData& data : kNamespaces) manifests.emplace(data.name, build_manifest(data));
  return manifests;
}

// "core:window" with "title" gives "plugin:window|title".
std::string plugin_command_key(std::string_view manifest_namespace, std::string_view command) {
  return fmt::format("plugin:{}|{}", plugin_name(manifest_namespace), command);
}

// References are expanded in the order given with no namespace of their own, so each one has to
// name its namespace, as "core:default" does.
Result<PermissionExpansion> expand_permissions(const PermissionManifests& manifests,
                                               std::span<const std::string_view> references) {
  Expander expander(manifests);
  for (const std::string_view reference : references) {
    if (auto r = expander.expand({}, reference); !r) return std::unexpected(std::move(r).error());
  }
  return expander.take();
}

}  // namespace kasmo
