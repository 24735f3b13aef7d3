#include "platform/plugins.hpp"

namespace kasmo {

Result<void> GlobalShortcutPlugin::setup(AppHandle& app) {
  // Presses reach the handler on the main thread, where the service delivers them.
  app.manage<GlobalShortcuts>(
      make_system_global_shortcuts([&app, handler = handler](const Shortcut& shortcut, ShortcutState state) {
        if (handler) handler(app, shortcut.text(), ShortcutEvent{state});
      }));
  return {};
}

}  // namespace kasmo
