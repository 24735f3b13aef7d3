#include "lib/shell.hpp"

#include <algorithm>

#include "platform/framework.hpp"
#include "recorder/recorder.hpp"
#include "settings/settings.hpp"

namespace kasmo {

void ShellSettingsHooks::set_shortcut_enabled(AppHandle& app, bool enabled) {
  kasmo::set_shortcut_enabled(app, enabled);
}
void ShellSettingsHooks::refresh_tray(AppHandle& app) { kasmo::refresh_tray(app); }
void ShellRecorderHooks::show_main_window(AppHandle& app) { kasmo::show_main_window(app); }
void ShellRecorderHooks::refresh_tray(AppHandle& app) { kasmo::refresh_tray(app); }

bool wants_minimized(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kMinimizedArgument) != args.end();
}

Result<void> setup_app(AppHandle& app) { return setup_app_with_arguments(app, process_arguments()); }

Result<void> setup_app_with_arguments(AppHandle& app, const std::vector<std::string>& args) {
  Settings settings = load_settings_file(app);
  set_workspace_id(settings.workspace_id);
  set_shortcut_enabled(app, settings.global_shortcut);
  app.state<SettingsState>().replace(std::move(settings));
  if (auto tray = create_tray(app); !tray) return tray;
  if (wants_minimized(args)) {
    if (auto window = app.get_window(kMainWindowLabel)) window->hide();
  }
  return {};
}

void on_window_event(AppHandle& app, Window& window, WindowEvent& event) {
  if (event.kind() != WindowEvent::Kind::CloseRequested) return;
  bool close_to_tray = app.state<SettingsState>().get().close_to_tray;
  if (!close_to_tray && !app.state<Recorder>().has_active()) return;
  event.prevent_close();
  window.hide();
}

void show_main_window(AppHandle& app) {
  app.run_on_main_thread([&app] {
    auto window = app.get_window(kMainWindowLabel);
    if (!window) return;
    window->show();
    window->unminimize();
    window->set_focus();
  });
}

// The tray icon, the global shortcut and the single-instance hand-over are not
// part of this build yet: these do nothing.
Result<void> create_tray(AppHandle&) { return {}; }
void refresh_tray(AppHandle&) {}
void set_shortcut_enabled(AppHandle&, bool) {}
void on_shortcut(AppHandle&, std::string_view, const ShortcutEvent&) {}

void on_second_instance(AppHandle& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

}  // namespace kasmo
