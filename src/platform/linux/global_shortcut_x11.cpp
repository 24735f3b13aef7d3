// PLACEHOLDER: the X11 key grab comes with the shortcut work.

#include "platform/global_shortcut.hpp"

namespace kasmo {

namespace {

class NoShortcuts final : public GlobalShortcuts {
 public:
  bool is_registered(const Shortcut&) override { return false; }
  Result<void> register_shortcut(const Shortcut&) override { return fail("global shortcuts are not available"); }
  Result<void> unregister(const Shortcut&) override { return {}; }
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_system_global_shortcuts(ShortcutEventSink) {
  return std::make_unique<NoShortcuts>();
}

}  // namespace kasmo
