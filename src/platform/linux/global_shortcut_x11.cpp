// Global shortcuts on X11: a passive key grab on the root window for each
// shortcut, read back through a GDK event filter. The grab is made once per
// state of Caps Lock and Num Lock, since the server matches the modifier state
// exactly and those locks would otherwise swallow the shortcut.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "platform/global_shortcut.hpp"

namespace kasmo {

namespace {

// Runs `fn` on the thread that owns GTK's loop; a caller elsewhere waits for it.
template <class T>
T on_main_thread(std::thread::id main_thread, std::function<T()> fn) {
  if (std::this_thread::get_id() == main_thread) return fn();
  struct Job {
    std::function<T()> fn;
    std::promise<T> done;
  };
  Job job{std::move(fn), {}};
  auto result = job.done.get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      &job, nullptr);
  return result.get();
}

// Wayland, or no display at all: nothing can be grabbed.
class NoX11Shortcuts final : public GlobalShortcuts {
 public:
  explicit NoX11Shortcuts(std::string why) : why_(std::move(why)) {}
  bool is_registered(const Shortcut&) override { return false; }
  Result<void> register_shortcut(const Shortcut&) override {
    return std::unexpected(AppError("global shortcuts need an X11 display", {why_}));
  }
  Result<void> unregister(const Shortcut&) override { return {}; }

 private:
  std::string why_;
};

class X11Shortcuts final : public GlobalShortcuts {
 public:
  X11Shortcuts(GdkDisplay* display, ShortcutEventSink sink)
      : display_(display),
        xdisplay_(gdk_x11_display_get_xdisplay(display)),
        root_(gdk_screen_get_root_window(gdk_display_get_default_screen(display))),
        sink_(std::move(sink)),
        main_thread_(std::this_thread::get_id()) {
    // Without it a held key arrives as release/press pairs, which cannot be
    // told apart from real presses. GDK asks for it too; asking again is harmless.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(xdisplay_, True, &supported);
    gdk_window_add_filter(root_, filter, this);
  }

  // Destroyed on the main thread: the filter and the grabs are the display's.
  ~X11Shortcuts() override {
    gdk_window_remove_filter(root_, filter, this);
    for (const auto& [text, grab] : grabs_) (void)ungrab(grab);
  }

  bool is_registered(const Shortcut& shortcut) override {
    return on_main_thread<bool>(main_thread_, [&] { return grabs_.contains(shortcut.text()); });
  }

  Result<void> register_shortcut(const Shortcut& shortcut) override {
    return on_main_thread<Result<void>>(main_thread_, [&] { return grab_on_main(shortcut); });
  }

  Result<void> unregister(const Shortcut& shortcut) override {
    return on_main_thread<Result<void>>(main_thread_, [&]() -> Result<void> {
      auto it = grabs_.find(shortcut.text());
      if (it == grabs_.end()) return {};
      if (auto r = ungrab(it->second); !r) return r;
      grabs_.erase(it);
      return {};
    });
  }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode keycode = 0;
    unsigned modifiers = 0;
    bool down = false;  // pressed and not yet released: later presses are auto-repeat
  };

  // The modifier bit that Num_Lock sets (usually Mod2); 0 when it sets none.
  unsigned num_lock_mask() const {
    const KeyCode num_lock = XKeysymToKeycode(xdisplay_, XK_Num_Lock);
    if (num_lock == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(xdisplay_);
    if (!map) return 0;
    unsigned mask = 0;
    for (int mod = 0; mod < 8 && !mask; ++mod)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) mask = 1u << mod;
    XFreeModifiermap(map);
    return mask;
  }

  std::array<unsigned, 4> lock_variants() const {
    const unsigned num = num_lock_mask();
    return {0u, LockMask, num, LockMask | num};
  }

  // Modifiers that do not take part in matching a key event to a shortcut.
  unsigned ignored_modifiers() const { return LockMask | num_lock_mask(); }

  Result<KeyCode> keycode_of(const std::string& key) const {
    KeySym sym = XStringToKeysym(key.c_str());
    if (sym == NoSymbol) {
      // Named keys are lower-case in X ("space", "comma").
      std::string lower = key;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      sym = XStringToKeysym(lower.c_str());
    }
    if (sym == NoSymbol) return fail("unknown key: " + key);
    const KeyCode code = XKeysymToKeycode(xdisplay_, sym);
    if (code == 0) return fail("no key on this keyboard gives " + key);
    return code;
  }

  Result<void> grab_on_main(const Shortcut& shortcut) {
    const std::string text = shortcut.text();
    if (grabs_.contains(text)) return {};
    auto keycode = keycode_of(shortcut.key);
    if (!keycode) return fail(keycode.error());
    Grab grab{shortcut, *keycode, 0, false};
    if (shortcut.ctrl) grab.modifiers |= ControlMask;
    if (shortcut.shift) grab.modifiers |= ShiftMask;
    if (shortcut.alt) grab.modifiers |= Mod1Mask;
    if (shortcut.super) grab.modifiers |= Mod4Mask;

    const Window root = GDK_WINDOW_XID(root_);
    gdk_x11_display_error_trap_push(display_);
    for (unsigned locks : lock_variants())
      XGrabKey(xdisplay_, grab.keycode, grab.modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
    const int error = gdk_x11_display_error_trap_pop(display_);
    if (error != 0) {
      // Some variants may have been grabbed before the clash: none are kept.
      (void)ungrab(grab);
      char reason[256] = {};
      XGetErrorText(xdisplay_, error, reason, sizeof reason);
      return std::unexpected(
          AppError(error == BadAccess ? text + " is taken by another program" : "cannot grab " + text, {reason}));
    }
    grabs_.emplace(text, grab);
    return {};
  }

  Result<void> ungrab(const Grab& grab) const {
    const Window root = GDK_WINDOW_XID(root_);
    gdk_x11_display_error_trap_push(display_);
    // Only this program's grabs are released; another client's stay.
    for (unsigned locks : lock_variants()) XUngrabKey(xdisplay_, grab.keycode, grab.modifiers | locks, root);
    const int error = gdk_x11_display_error_trap_pop(display_);
    if (error == 0) return {};
    char reason[256] = {};
    XGetErrorText(xdisplay_, error, reason, sizeof reason);
    return std::unexpected(AppError("cannot release " + grab.shortcut.text(), {reason}));
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    const XEvent* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    for (auto& [text, grab] : self->grabs_) {
      if (key.keycode != grab.keycode) continue;
      std::optional<ShortcutState> state;
      if (event->type == KeyPress) {
        if ((key.state & ~self->ignored_modifiers()) != grab.modifiers) continue;
        if (!grab.down) state = ShortcutState::Pressed;
        grab.down = true;
      } else {
        // The release ends the press whatever modifiers were let go first.
        if (!grab.down) continue;
        grab.down = false;
        state = ShortcutState::Released;
      }
      // The sink may register or remove shortcuts: nothing of the map is used after it.
      if (state && self->sink_) {
        const Shortcut shortcut = grab.shortcut;
        self->sink_(shortcut, *state);
      }
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  GdkDisplay* display_;
  Display* xdisplay_;
  GdkWindow* root_;
  ShortcutEventSink sink_;
  std::thread::id main_thread_;
  std::map<std::string, Grab> grabs_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_system_global_shortcuts(ShortcutEventSink on_event) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::make_unique<NoX11Shortcuts>("no display is open");
  if (!GDK_IS_X11_DISPLAY(display))
    return std::make_unique<NoX11Shortcuts>(std::string("the display ") + gdk_display_get_name(display) +
                                            " is not an X11 display");
  return std::make_unique<X11Shortcuts>(display, std::move(on_event));
}

}  // namespace kasmo
