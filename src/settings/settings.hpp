#pragma once
// The user's settings: the record, its shared lock, "settings.json", the two
// settings commands and the process-wide workspace value.

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/record.hpp"
#include "platform/app_handle.hpp"

namespace kasmo {

struct Settings {
  std::string lang;
  std::string mic_device;
  bool capture_system = true;
  bool auto_upload = false;
  std::string default_kind = "general";
  bool close_to_tray = true;
  bool notifications = true;
  bool global_shortcut = true;
  std::string workspace_id;

  bool operator==(const Settings&) const = default;
};

// The current record under a reader-writer lock. Writers replace it whole.
class SettingsState {
 public:
  SettingsState() = default;
  explicit SettingsState(Settings s) : settings_(std::move(s)) {}

  Settings get() const;
  void replace(Settings s);

 private:
  mutable std::shared_mutex lock_;
  Settings settings_;
};

Settings clone_settings(const Settings& s);

// Compact JSON, keys in declaration order (the commands' reply).
std::string serialize_settings(const Settings& s);
void write_json(JsonWriter& w, const Settings& s);

// The layout of "settings.json": one key per line, two-space indent, no line
// break after the closing brace.
std::string settings_file_text(const Settings& s);

// The reader for the `settings` argument: an already parsed value.
Result<Settings> read_settings_value(const Json& v);
template <>
inline Result<Settings> read_as<Settings>(const Json& v) {
  return read_settings_value(v);
}
// The reader for the file's bytes; its errors mean "use the defaults".
Result<Settings> read_settings_file_text(std::string_view bytes);

// The configuration folder joined with "settings.json"; nothing when the
// folder cannot be determined.
std::optional<std::filesystem::path> settings_path(const AppHandle& app);

// Reads "settings.json" by the file rule: the defaults when it is missing or
// cannot be read as a record. Never reports anything and never writes.
Settings load_settings_file(const AppHandle& app);

// The process-wide workspace value.
void set_workspace_id(std::string_view id);
std::string current_workspace_id();

// What a stored settings change must reach beyond this module: the global
// shortcut and the tray menu. The shell registers its implementation as shared
// state; without one (a headless handle) nothing is reached.
class SettingsHooks {
 public:
  virtual ~SettingsHooks() = default;
  virtual void set_shortcut_enabled(AppHandle& app, bool enabled) = 0;
  virtual void refresh_tray(AppHandle& app) = 0;
};

// Commands.
Settings get_settings(const SettingsState& state);
Result<Settings> set_settings(AppHandle& app, SettingsState& state, const Settings& settings);

}  // namespace kasmo
