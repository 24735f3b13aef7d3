#include "lib/shell.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "core/task_pool.hpp"
#include "platform/framework.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/tray.hpp"
#include "recorder/recorder.hpp"
#include "settings/settings.hpp"

namespace kasmo {

namespace {

constexpr std::string_view kTrayId = "kasmo-tray";
constexpr std::string_view kToggleShortcut = "CmdOrCtrl+Shift+R";

std::string tray_tooltip(bool recording) { return recording ? "Kasmo \u2014 \u25CF REC" : "Kasmo"; }

// How long after a hidden start that found no notification area one that
// appears still takes the window: at login the panel may start a moment after
// the program.
constexpr auto kLateTrayWait = std::chrono::seconds(30);

// Out of sight: hidden when the tray can bring the window back, else only
// minimized, so that it can never become unreachable. True when hidden.
bool put_away(AppHandle& app, Window& window) {
  auto* tray = app.try_state<TrayHost>();
  if (tray && tray->icons_visible()) {
    window.hide();
    return true;
  }
  window.minimize();
  return false;
}

// Follows the notification area for the rest of the process. When it stops
// showing the icon, a window hidden in it is minimized instead, so that the
// task bar can still bring it up; a tray that shows the icon again leaves the
// window where it is. The one exception is `late_tray`, a hidden start that
// found no tray: the first one that shows the icon within the wait takes the
// window, unless it was brought up meanwhile.
void follow_tray(AppHandle& app, bool late_tray) {
  auto* tray = app.try_state<TrayHost>();
  if (!tray) return;
  auto take_until = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  if (late_tray) *take_until = std::chrono::steady_clock::now() + kLateTrayWait;
  tray->watch_icons([&app, take_until](bool visible) {
    auto window = app.get_window(kMainWindowLabel);
    if (!visible) {
      // Iconified before it is mapped, so that it never flashes up.
      if (window && window->is_hidden()) {
        window->minimize();
        window->show();
      }
      return;
    }
    const auto until = std::exchange(*take_until, std::nullopt);
    if (until && std::chrono::steady_clock::now() <= *until && window && window->is_minimized()) window->hide();
  });
}

}  // namespace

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
  bool late_tray = false;
  if (wants_minimized(args)) {
    if (auto window = app.get_window(kMainWindowLabel)) late_tray = !put_away(app, *window);
  }
  follow_tray(app, late_tray);
  return {};
}

void on_window_event(AppHandle& app, Window& window, WindowEvent& event) {
  if (event.kind() != WindowEvent::Kind::CloseRequested) return;
  bool close_to_tray = app.state<SettingsState>().get().close_to_tray;
  if (!close_to_tray && !app.state<Recorder>().has_active()) return;
  event.prevent_close();
  put_away(app, window);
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

Result<Menu> build_tray_menu(AppHandle& app) {
  const bool english = app.state<SettingsState>().get().lang == "en";
  const bool recording = app.state<Recorder>().has_active();
  MenuItem toggle;
  toggle.id = "toggle";
  toggle.label =
      english ? (recording ? "Stop recording" : "Start recording") : (recording ? "Kaydı bitir" : "Kayda başla");
  toggle.accelerator = std::string(kToggleShortcut);
  MenuItem open;
  open.id = "open";
  open.label = english ? "Open Kasmo" : "Kasmo'yu aç";
  MenuItem quit;
  quit.id = "quit";
  quit.label = english ? "Quit" : "Çık";
  return Menu{std::move(toggle), std::move(open), MenuItem::make_separator(), std::move(quit)};
}

Result<void> create_tray(AppHandle& app) {
  const RgbaImage* icon = app.default_window_icon();
  if (!icon) return fail("ikon");
  auto menu = build_tray_menu(app);
  if (!menu) return fail(menu.error());
  auto* host = app.try_state<TrayHost>();
  if (!host) return fail("no notification area");
  TrayIconSpec spec;
  spec.id = std::string(kTrayId);
  spec.icon = *icon;
  spec.tooltip = tray_tooltip(false);
  spec.menu = std::move(*menu);
  spec.menu_on_left_click = false;
  spec.on_menu = [&app](const std::string& item) { on_tray_menu(app, item); };
  spec.on_icon = [&app](TrayIcon& tray, const TrayIconEvent& event) { on_tray_icon(app, tray, event); };
  auto created = host->create(std::move(spec));
  if (!created) return fail(created.error());
  return {};
}

void refresh_tray(AppHandle& app) {
  auto* host = app.try_state<TrayHost>();
  auto icon = host ? host->find(kTrayId) : nullptr;
  auto menu = build_tray_menu(app);
  if (!icon || !menu) return;
  (void)icon->set_menu(std::move(*menu));
  (void)icon->set_tooltip(tray_tooltip(app.state<Recorder>().has_active()));
}

void on_tray_icon(AppHandle& app, TrayIcon&, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left && event.state == ButtonState::Up)
    show_main_window(app);
}

void on_tray_menu(AppHandle& app, std::string_view item) {
  if (item == "open") {
    show_main_window(app);
  } else if (item == "toggle") {
    toggle_recording(app);
  } else if (item == "quit") {
    // The file is complete before the program ends; the page hears nothing.
    Recorder& recorder = app.state<Recorder>();
    if (recorder.has_active()) (void)recorder.stop();
    app.exit(0);
  }
}

void toggle_recording(AppHandle& app) {
  blocking_pool().spawn([&app] { toggle_recording_task(app); });
}

void set_shortcut_enabled(AppHandle& app, bool enabled) {
  auto shortcut = parse_shortcut(kToggleShortcut);
  auto* service = app.try_state<GlobalShortcuts>();
  if (!shortcut || !service) return;
  const bool registered = service->is_registered(*shortcut);
  if (enabled && !registered) {
    if (auto r = service->register_shortcut(*shortcut); !r) {
      std::string line = "[shortcut] kaydedilemedi: " + r.error().text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  } else if (!enabled && registered) {
    (void)service->unregister(*shortcut);
  }
}

void on_shortcut(AppHandle& app, std::string_view, const ShortcutEvent& event) {
  if (event.state == ShortcutState::Pressed) toggle_recording(app);
}

void on_second_instance(AppHandle& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

}  // namespace kasmo
