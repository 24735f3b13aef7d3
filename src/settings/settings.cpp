/*
 * Holds the user's settings behind a reader-writer lock, turns them into JSON in two layouts
 * (compact for command replies, indented for the file), and reads them back through a field table.
 * The table feeds the readers and for_each_field feeds both writers, so both name the same nine
 * keys and a new field needs an entry in each. set_settings writes "settings.json" before it
 * touches anything in memory. load_settings_file returns the defaults instead of reporting any
 * failure. The workspace value lives apart from the record under its own lock.
 */
#include "settings/settings.hpp"

#include <array>
#include <mutex>
#include <system_error>

#include "core/fs.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"

namespace kasmo {

Settings SettingsState::get() const {
  // A shared lock lets many readers copy at once. The caller gets a copy, so a later replace
  // cannot change it.
  std::shared_lock lock(lock_);
  return clone_settings(settings_);
}

void SettingsState::replace(Settings s) {
  // The exclusive lock waits for every reader, so no reader ever sees a half-replaced record.
  std::unique_lock lock(lock_);
  settings_ = std::move(s);
}

Settings clone_settings(const Settings& s) { return s; }

namespace {

// The reading table: each JSON key with the member it fills. read_record and read_record_text take
// their keys and their record name from here. The array size of 9 must match the number of
// entries.
constexpr std::array<FieldSpec<Settings>, 9> kSettingsFields{{
    {"lang", read_member<&Settings::lang>},
    {"micDevice", read_member<&Settings::mic_device>},
    {"captureSystem", read_member<&Settings::capture_system>},
    {"autoUpload", read_member<&Settings::auto_upload>},
    {"defaultKind", read_member<&Settings::default_kind>},
    {"closeToTray", read_member<&Settings::close_to_tray>},
    {"notifications", read_member<&Settings::notifications>},
    {"globalShortcut", read_member<&Settings::global_shortcut>},
    {"workspaceId", read_member<&Settings::workspace_id>},
}};

constexpr RecordSpec<Settings> kSettingsSpec{"Settings", kSettingsFields};

// Calls `f(key, value)` for each field in declaration order.
template <class F>
void for_each_field(const Settings& s, F&& f) {
  // This order is the key order of both the compact reply and the file text.
  f("lang", s.lang);
  f("micDevice", s.mic_device);
  f("captureSystem", s.capture_system);
  f("autoUpload", s.auto_upload);
  f("defaultKind", s.default_kind);
  f("closeToTray", s.close_to_tray);
  f("notifications", s.notifications);
  f("globalShortcut", s.global_shortcut);
  f("workspaceId", s.workspace_id);
}

// Apart from SettingsState, and guarded by its own lock, so the workspace can be read without
// copying the whole record.
std::shared_mutex workspace_lock;
std::string workspace_value;

}  // namespace

void write_json(JsonWriter& w, const Settings& s) {
  w.begin_object();
  for_each_field(s, [&](std::string_view key, const auto& value) { w.field(key, value); });
  w.end_object();
}

std::string serialize_settings(const Settings& s) {
  JsonWriter w;
  write_json(w, s);
  return w.take();
}

std::string settings_file_text(const Settings& s) {
  std::string out = "{";
  bool first = true;
  // The lambda receives either a bool or a string. Bools are written bare, for example
  // `"closeToTray": true`, and every other value is written as a JSON string.
  for_each_field(s, [&](std::string_view key, const auto& value) {
    if (!first) out += ',';
    first = false;
    out += "\n  ";
    append_json_string(out, key);
    out += ": ";
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>)
      out += value ? "true" : "false";
    else
      append_json_string(out, value);
  });
  out += "\n}";
  return out;
}

Result<Settings> read_settings_value(const Json& v) { return read_record(v, kSettingsSpec); }

Result<Settings> read_settings_file_text(std::string_view bytes) {
  // UTF-8 is checked before parsing. The caller treats this failure like any other and falls back
  // to the defaults.
  if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return read_record_text(bytes, kSettingsSpec);
}

std::optional<std::filesystem::path> settings_path(const AppHandle& app) {
  auto dir = app.path().app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

Settings load_settings_file(const AppHandle& app) {
  auto path = settings_path(app);
  if (!path) return Settings{};
  // A missing or unreadable file gives the defaults without any error.
  auto bytes = read_file(*path);
  if (!bytes) return Settings{};
  auto s = read_settings_file_text(*bytes);
  return s ? *s : Settings{};
}

void set_workspace_id(std::string_view id) {
  // The copy is made before the lock, so the allocation happens outside the exclusive section.
  // After the swap, the old value sits in `copy` and is freed after the lock is released, because
  // `lock` is destroyed first.
  std::string copy(id);
  std::unique_lock lock(workspace_lock);
  workspace_value.swap(copy);
}

std::string current_workspace_id() {
  std::shared_lock lock(workspace_lock);
  return workspace_value;
}

Settings get_settings(const SettingsState& state) { return state.get(); }

Result<Settings> set_settings(AppHandle& app, SettingsState& state, const Settings& settings) {
  auto path = settings_path(app);
  // With no configuration folder, nothing is stored and the in-memory state stays as it was.
  if (!path) return fail("config dir yok");
  std::error_code ec;
  // The folder may not exist yet on a first save.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(system_error(ec));
  // A new file renamed over the old one: a failed write leaves the old settings intact.
  if (auto w = write_file_replace(*path, settings_file_text(settings)); !w) return fail(w.error());

  // Only after the file was replaced. If the write fails, the workspace, the shortcut, the state
  // and the tray all keep the old settings.
  set_workspace_id(settings.workspace_id);
  auto* hooks = app.try_state<SettingsHooks>();
  // Hooks are optional: a handle without them updates only the file, the workspace value and the
  // state.
  if (hooks) hooks->set_shortcut_enabled(app, settings.global_shortcut);
  state.replace(clone_settings(settings));
  // The tray is refreshed after replace, so that it reads the new record.
  if (hooks) hooks->refresh_tray(app);
  return settings;
}

}  // namespace kasmo
