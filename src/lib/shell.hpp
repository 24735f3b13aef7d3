#pragma once
// The desktop shell's handlers: the setup hook, the window rules, the tray,
// the global shortcut and the second launch.

#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/plugins.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"
#include "recorder/control.hpp"
#include "settings/settings.hpp"

namespace kasmo {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMinimizedArgument = "--minimized";

// What a stored settings change reaches beyond the settings module: the
// global shortcut and the tray menu.
class ShellSettingsHooks final : public SettingsHooks {
 public:
  void set_shortcut_enabled(AppHandle& app, bool enabled) override;
  void refresh_tray(AppHandle& app) override;
};

// What a recording start or stop reaches above the recorder: the main window
// and the tray.
class ShellRecorderHooks final : public RecorderHooks {
 public:
  void show_main_window(AppHandle& app) override;
  void refresh_tray(AppHandle& app) override;
};

// Runs once on the main thread when the application is ready.
Result<void> setup_app(AppHandle& app);
// The same with the process arguments given.
Result<void> setup_app_with_arguments(AppHandle& app, const std::vector<std::string>& args);
// Closing the main window hides it while close-to-tray is on or a recording is active.
void on_window_event(AppHandle& app, Window& window, WindowEvent& event);
// Shows, restores and focuses the main window; callable from any thread.
void show_main_window(AppHandle& app);

// Whether the process arguments ask for a hidden start.
bool wants_minimized(const std::vector<std::string>& args);

// The tray icon and its menu: labels in English when `lang` is exactly "en",
// Turkish otherwise; the first item follows the recorder.
Result<Menu> build_tray_menu(AppHandle& app);
Result<void> create_tray(AppHandle& app);
// Relabels the menu and the tooltip; callable from any thread holding no lock
// of the settings, the recorder or the tray.
void refresh_tray(AppHandle& app);
void on_tray_icon(AppHandle& app, TrayIcon& icon, const TrayIconEvent& event);
void on_tray_menu(AppHandle& app, std::string_view item);
// Starts or stops a recording on the blocking pool and returns at once.
void toggle_recording(AppHandle& app);

// The global shortcut and the second launch.
void set_shortcut_enabled(AppHandle& app, bool enabled);
void on_shortcut(AppHandle& app, std::string_view shortcut, const ShortcutEvent& event);
void on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace kasmo
