// The X11 global-shortcut service against a real X server (tests/desktop/
// on_display.sh gives it one). Keys are typed through XTest on a second
// connection, which also plays the other program that may hold the keys.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/shell.hpp"
#include "platform/plugins.hpp"
#include "recorder/recorder.hpp"
#include "settings/settings.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace kasmo {
namespace {

using std::chrono::milliseconds;

// Xlib has one error handler per process and GDK's traps live in it: errors of
// the typist's connection are noted here, the others go on to GDK.
Display* typist_display = nullptr;
int typist_error = 0;
XErrorHandler gdk_handler = nullptr;
int note_typist_error(Display* d, XErrorEvent* e) {
  if (d != typist_display) return gdk_handler ? gdk_handler(d, e) : 0;
  typist_error = e->error_code;
  return 0;
}

class X11Shortcut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }

  X11Shortcut() {
    typist_ = typist_display = XOpenDisplay(nullptr);
    gdk_handler = XSetErrorHandler(note_typist_error);
    root_ = DefaultRootWindow(typist_);
    shortcut_ = *parse_shortcut("CmdOrCtrl+Shift+R");
  }
  ~X11Shortcut() override {
    for (KeySym k : {XK_r, XK_Shift_L, XK_Control_L, XK_Alt_L}) key(k, false);
    XkbLockModifiers(typist_, XkbUseCoreKbd, LockMask | num_lock_mask(), 0);
    XSync(typist_, False);
    XSetErrorHandler(gdk_handler);
    XCloseDisplay(typist_);
    typist_display = nullptr;
  }

  std::unique_ptr<GlobalShortcuts> make_service() {
    return make_system_global_shortcuts([this](const Shortcut& s, ShortcutState state) {
      EXPECT_EQ(s, shortcut_);
      states_.push_back(state);
    });
  }

  void key(KeySym sym, bool down) { XTestFakeKeyEvent(typist_, XKeysymToKeycode(typist_, sym), down, CurrentTime); }
  void type(const std::vector<KeySym>& keys) {
    for (KeySym k : keys) key(k, true);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) key(*k, false);
    drain();
  }

  // Everything the typist sent has reached the server, and everything the
  // server sent back has gone through GDK's loop.
  void drain() {
    XSync(typist_, False);
    XSync(gdk_x11_get_default_xdisplay(), False);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  void pump_for(milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    drain();
  }

  unsigned num_lock_mask() {
    const KeyCode code = XKeysymToKeycode(typist_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(typist_);
    unsigned mask = 0;
    for (int i = 0; i < 8 * map->max_keypermod; ++i)
      if (code && map->modifiermap[i] == code) mask = 1u << (i / map->max_keypermod);
    XFreeModifiermap(map);
    return mask;
  }

  // The typist's own grab of Ctrl+Shift+R plus `locks`: true when the server allowed it.
  bool typist_grabs(unsigned locks = 0) {
    typist_error = 0;
    XGrabKey(typist_, XKeysymToKeycode(typist_, XK_r), ControlMask | ShiftMask | locks, root_, False, GrabModeAsync,
             GrabModeAsync);
    XSync(typist_, False);
    return typist_error == 0;
  }
  void typist_lets_go() {
    XUngrabKey(typist_, XKeysymToKeycode(typist_, XK_r), AnyModifier, root_);
    XSync(typist_, False);
  }

  Display* typist_;
  ::Window root_;
  Shortcut shortcut_;
  std::vector<ShortcutState> states_;
};

const std::vector<KeySym> kCtrlShiftR = {XK_Control_L, XK_Shift_L, XK_r};
const std::vector<ShortcutState> kOnce = {ShortcutState::Pressed, ShortcutState::Released};

TEST_F(X11Shortcut, APressAndItsReleaseWhateverTheLocksAndOnlyThoseKeys) {
  auto service = make_service();
  ASSERT_TRUE(service->register_shortcut(shortcut_).has_value());
  EXPECT_TRUE(service->is_registered(shortcut_));
  const unsigned num_lock = num_lock_mask();
  ASSERT_NE(num_lock, 0u) << "the display's keymap has no Num Lock modifier";
  struct Case {
    const char* name;
    unsigned locks;
    std::vector<KeySym> keys;
    std::vector<ShortcutState> expected;
  };
  const Case cases[] = {
      {"plain", 0, kCtrlShiftR, kOnce},
      {"Caps Lock on", LockMask, kCtrlShiftR, kOnce},
      {"Num Lock on", num_lock, kCtrlShiftR, kOnce},
      {"both locks on", LockMask | num_lock, kCtrlShiftR, kOnce},
      {"Shift+R", 0, {XK_Shift_L, XK_r}, {}},
      {"Ctrl+Shift+Alt+R", 0, {XK_Control_L, XK_Shift_L, XK_Alt_L, XK_r}, {}},
  };
  for (const auto& c : cases) {
    states_.clear();
    XkbLockModifiers(typist_, XkbUseCoreKbd, LockMask | num_lock, c.locks);
    type(c.keys);
    EXPECT_EQ(states_, c.expected) << c.name;
  }
  XkbLockModifiers(typist_, XkbUseCoreKbd, LockMask | num_lock, 0);

  // Letting go of the modifiers before the R still ends the press.
  states_.clear();
  for (KeySym k : kCtrlShiftR) key(k, true);
  key(XK_Control_L, false);
  key(XK_Shift_L, false);
  drain();
  EXPECT_EQ(states_, std::vector{ShortcutState::Pressed});
  key(XK_r, false);
  drain();
  EXPECT_EQ(states_, kOnce);
}

TEST_F(X11Shortcut, AHeldKeyFiresOnce) {
  // Quick auto-repeat, so that a short hold repeats many times.
  unsigned old_delay = 0, old_interval = 0;
  XkbGetAutoRepeatRate(typist_, XkbUseCoreKbd, &old_delay, &old_interval);
  XkbSetAutoRepeatRate(typist_, XkbUseCoreKbd, 50, 10);

  // First, that the server does repeat a held key: a window of the typist's
  // own, with the focus, counts the presses of a held A.
  ::Window w = XCreateSimpleWindow(typist_, root_, 0, 0, 10, 10, 0, 0, 0);
  XSelectInput(typist_, w, KeyPressMask);
  XMapWindow(typist_, w);
  XSync(typist_, False);
  XSetInputFocus(typist_, w, RevertToPointerRoot, CurrentTime);
  key(XK_a, true);
  XSync(typist_, False);
  g_usleep(400 * 1000);
  key(XK_a, false);
  XSync(typist_, False);
  int a_presses = 0;
  while (XPending(typist_)) {
    XEvent e;
    XNextEvent(typist_, &e);
    if (e.type == KeyPress) ++a_presses;
  }
  XDestroyWindow(typist_, w);
  ASSERT_GT(a_presses, 3) << "the display does not repeat held keys; nothing to test";

  auto service = make_service();
  ASSERT_TRUE(service->register_shortcut(shortcut_).has_value());
  for (KeySym k : kCtrlShiftR) key(k, true);
  XSync(typist_, False);
  pump_for(milliseconds(400));
  EXPECT_EQ(states_, std::vector{ShortcutState::Pressed});
  for (KeySym k : {XK_r, XK_Shift_L, XK_Control_L}) key(k, false);
  drain();
  EXPECT_EQ(states_, kOnce);
  // And the next press counts again.
  type(kCtrlShiftR);
  EXPECT_EQ(states_.size(), 4u);
  XkbSetAutoRepeatRate(typist_, XkbUseCoreKbd, old_delay, old_interval);
}

TEST_F(X11Shortcut, AClashFailsAndKeepsNoneOfItsGrabs) {
  auto service = make_service();
  ASSERT_TRUE(typist_grabs());
  auto r = service->register_shortcut(shortcut_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Control+Shift+R is taken by another program");
  EXPECT_FALSE(service->is_registered(shortcut_));
  // The variants with Caps Lock and Num Lock were granted after the clash and given back.
  EXPECT_TRUE(typist_grabs(LockMask));
  EXPECT_TRUE(typist_grabs(LockMask | num_lock_mask()));
  typist_lets_go();

  ASSERT_TRUE(service->register_shortcut(shortcut_).has_value());
  type(kCtrlShiftR);
  EXPECT_EQ(states_, kOnce);
}

TEST_F(X11Shortcut, RemovalGivesTheKeysBack) {
  auto service = make_service();
  ASSERT_TRUE(service->register_shortcut(shortcut_).has_value());
  ASSERT_TRUE(service->unregister(shortcut_).has_value());
  EXPECT_FALSE(service->is_registered(shortcut_));
  type(kCtrlShiftR);
  EXPECT_TRUE(states_.empty());
  EXPECT_TRUE(typist_grabs());
  EXPECT_TRUE(typist_grabs(LockMask | num_lock_mask()));
  typist_lets_go();
}

TEST_F(X11Shortcut, ACallerOnAnotherThreadWaitsForTheMainThread) {
  auto service = make_service();
  auto registered = std::async(std::launch::async, [&] {
    auto r = service->register_shortcut(shortcut_);
    return r.has_value() && service->is_registered(shortcut_);
  });
  while (registered.wait_for(milliseconds(1)) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(registered.get());
  type(kCtrlShiftR);
  EXPECT_EQ(states_, kOnce);
}

// The program's own path: the plugin's service, switched by saving the settings.
TEST_F(X11Shortcut, SavingTheSettingsSwitchesTheShortcutAndRetriesAFailedRegistration) {
  testing::ScopedXdgHome home;
  testing::HeadlessApp app;
  app.manage(std::make_shared<Recorder>());
  app.manage(std::make_shared<SettingsState>());
  app.manage<SettingsHooks>(std::make_shared<ShellSettingsHooks>());
  int presses = 0;
  GlobalShortcutPlugin plugin([&](AppHandle&, std::string_view text, const ShortcutEvent& e) {
    EXPECT_EQ(text, "Control+Shift+R");
    if (e.state == ShortcutState::Pressed) ++presses;
  });
  ASSERT_TRUE(plugin.setup(app).has_value());

  auto save = [&](bool enabled) {
    Settings s;
    s.global_shortcut = enabled;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(set_settings(app, app.state<SettingsState>(), s).has_value());
    return ::testing::internal::GetCapturedStderr();
  };
  auto presses_after_typing = [&] {
    presses = 0;
    type(kCtrlShiftR);
    return presses;
  };

  ASSERT_TRUE(typist_grabs());
  const std::string refused = save(true);
  EXPECT_EQ(refused.rfind("[shortcut] kaydedilemedi: Control+Shift+R is taken by another program: ", 0), 0u) << refused;
  EXPECT_EQ(refused.find('\n'), refused.size() - 1) << "one line";
  typist_lets_go();
  EXPECT_EQ(presses_after_typing(), 0);

  EXPECT_EQ(save(true), "");  // still on: registered this time
  EXPECT_EQ(presses_after_typing(), 1);
  EXPECT_EQ(save(true), "");  // kept on: nothing changes
  EXPECT_EQ(presses_after_typing(), 1);
  EXPECT_EQ(save(false), "");
  EXPECT_EQ(presses_after_typing(), 0);
  EXPECT_EQ(save(true), "");
  EXPECT_EQ(presses_after_typing(), 1);
}

}  // namespace
}  // namespace kasmo
