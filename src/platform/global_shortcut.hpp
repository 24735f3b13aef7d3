#pragma once
// System-wide keyboard shortcuts: a key combination that reaches the program
// whichever window has the focus. The backend (platform/linux/
// global_shortcut_x11.cpp) grabs it from the window system.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kasmo {

struct Shortcut {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // one key by its name: "R", "F5", "Space"

  bool operator==(const Shortcut&) const = default;
  // "Control+Shift+R"
  std::string text() const;
};

// Reads an accelerator text such as "CmdOrCtrl+Shift+R" ("CmdOrCtrl" is the
// Control key here); an error for anything else.
Result<Shortcut> parse_shortcut(std::string_view accelerator);

enum class ShortcutState { Pressed, Released };

// Registered as shared state by this type. Each call is carried out on the
// main thread; a caller on another thread waits.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Whether `shortcut` is in this program's record of registered shortcuts.
  virtual bool is_registered(const Shortcut& shortcut) = 0;
  // Fails when the system refuses it (another program holds the combination).
  virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
  virtual Result<void> unregister(const Shortcut& shortcut) = 0;
};

// `on_event` gets a press of a registered shortcut on the main thread, once
// however long the keys are held, and its release.
using ShortcutEventSink = std::function<void(const Shortcut& shortcut, ShortcutState state)>;
std::unique_ptr<GlobalShortcuts> make_system_global_shortcuts(ShortcutEventSink on_event);

}  // namespace kasmo
