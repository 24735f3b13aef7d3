#pragma once
// The notification-area icon and its menu, as the program sees them. The
// desktop backend (platform/linux/tray.cpp) shows them with whatever the
// desktop offers.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/app_context.hpp"

namespace kasmo {

class AppHandle;

struct MenuItem {
  std::string id;  // what a choice of the item reports; empty for a separator
  std::string label;
  bool enabled = true;
  // Shown beside the label only ("CmdOrCtrl+Shift+R"); pressing it does nothing here.
  std::string accelerator;
  bool separator = false;

  static MenuItem make_separator() {
    MenuItem item;
    item.separator = true;
    return item;
  }
};
using Menu = std::vector<MenuItem>;

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

// A pointer event on the icon.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;  // for clicks
  ButtonState state = ButtonState::Up;     // for clicks
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Carried out on the main thread; a caller on another thread waits.
  virtual Result<void> set_menu(Menu menu) = 0;
  virtual Result<void> set_tooltip(std::string tooltip) = 0;
};

struct TrayIconSpec {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  Menu menu;
  // Off: the menu opens on the release of the right button only.
  bool menu_on_left_click = false;
  // Called on the main thread with the chosen item's id.
  std::function<void(const std::string& item_id)> on_menu;
  // Called on the main thread for every pointer event on the icon.
  std::function<void(TrayIcon& icon, const TrayIconEvent& event)> on_icon;
};

// The desktop's notification area. Registered as shared state by this type.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Creates an icon; on the main thread. The host keeps it for the process's life.
  virtual Result<std::shared_ptr<TrayIcon>> create(TrayIconSpec spec) = 0;
  // An icon created earlier; nothing when there is none.
  virtual std::shared_ptr<TrayIcon> find(std::string_view id) = 0;
  // Whether a notification area shows the icons now. Without one, a hidden
  // window could not be brought back.
  virtual bool icons_visible() = 0;
  // Calls `on_change` on the main thread with whether a notification area
  // shows the icons, each time that changes from now on, for the host's life:
  // a panel may start after the program, quit or crash, and start again.
  // Called on the main thread.
  virtual void watch_icons(std::function<void(bool visible)> on_change) = 0;
};

// The notification area of this desktop (a StatusNotifierItem host on the
// session bus, else an XEmbed system tray); `app` runs the handlers.
std::unique_ptr<TrayHost> make_system_tray_host(AppHandle& app);

}  // namespace kasmo
