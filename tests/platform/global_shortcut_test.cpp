#include <gtest/gtest.h>

#include "platform/global_shortcut.hpp"

namespace kasmo {
namespace {

// This process opens no display (the X11 cases run under Xvfb in
// tests/desktop/x11_shortcut_test.cpp): registration fails with a text the
// caller can print, and nothing counts as registered.
TEST(GlobalShortcuts, WithoutAnX11DisplayRegistrationFailsClearly) {
  auto service = make_system_global_shortcuts([](const Shortcut&, ShortcutState) { ADD_FAILURE() << "an event"; });
  const Shortcut shortcut = *parse_shortcut("CmdOrCtrl+Shift+R");
  auto r = service->register_shortcut(shortcut);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "global shortcuts need an X11 display: no display is open");
  EXPECT_FALSE(service->is_registered(shortcut));
  EXPECT_TRUE(service->unregister(shortcut).has_value());
}

}  // namespace
}  // namespace kasmo
