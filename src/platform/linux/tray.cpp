// The notification area of a Linux desktop. Each icon is a StatusNotifierItem
// on the session bus (tray_sni.cpp) while a StatusNotifierWatcher with a host
// holds it, and a GtkStatusIcon in an XEmbed system tray (tray_xembed.cpp)
// while none does. All GTK and bus work happens on the main thread; callers
// on other threads wait for it.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/linux/tray_parts.hpp"
#include "platform/tray.hpp"

namespace kasmo {

namespace {

// The program's handlers are called from GLib callbacks, which nothing may leave by an exception.
template <class Fn>
void guarded(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

class LinuxTrayIcon final : public TrayIcon {
 public:
  // `shown_changed` runs on the main thread whenever the icon may have become
  // visible or invisible.
  LinuxTrayIcon(AppHandle& app, TrayIconSpec spec, std::function<void()> shown_changed)
      : app_(app), id_(spec.id), shown_changed_(std::move(shown_changed)) {
    const char* name = g_get_application_name();
    state_.id = spec.id;
    state_.title = name ? name : spec.id;
    state_.image = std::move(spec.icon);
    state_.tooltip = std::move(spec.tooltip);
    state_.menu = std::move(spec.menu);
    state_.menu_on_left_click = spec.menu_on_left_click;
    state_.on_menu = [fn = std::move(spec.on_menu)](const std::string& item) {
      if (fn) guarded([&] { fn(item); });
    };
    state_.on_icon = [this, fn = std::move(spec.on_icon)](const TrayIconEvent& event) {
      if (fn) guarded([&] { fn(*this, event); });
    };
  }

  ~LinuxTrayIcon() override {
    xembed_.reset();
    sni_.reset();
  }

  // On the main thread.
  void start(GDBusConnection* bus, int serial) {
    if (bus) {
      sni_ = std::make_unique<tray::SniItem>(bus, state_, serial, [this] {
        update_fallback();
        shown_changed_();
      });
      if (!sni_->start()) sni_.reset();
    }
    update_fallback();
  }

  const std::string& id() const override { return id_; }

  Result<void> set_menu(Menu menu) override {
    app_.run_on_main_thread_and_wait([&] {
      state_.menu = std::move(menu);
      if (sni_) sni_->menu_changed();
    });
    return {};
  }

  Result<void> set_tooltip(std::string tooltip) override {
    app_.run_on_main_thread_and_wait([&] {
      if (tooltip == state_.tooltip) return;
      state_.tooltip = std::move(tooltip);
      if (sni_) sni_->tooltip_changed();
      if (xembed_) xembed_->tooltip_changed();
    });
    return {};
  }

  // On the main thread.
  bool visible() const { return (sni_ && sni_->shown()) || (xembed_ && xembed_->visible()); }

 private:
  // The XEmbed icon stands in while no host shows the item, and steps back
  // when one does, so that a desktop never shows the icon twice. An icon on
  // its way to a watcher stays in the XEmbed tray until the watcher's host is
  // known, and for good when the watcher has none: otherwise no tray would
  // show it meanwhile, and a window hidden in the tray would be put on the
  // task bar.
  void update_fallback() {
    const bool wanted = !(sni_ && sni_->shown());
    if (wanted && !xembed_ && tray::icon_display())
      xembed_ = std::make_unique<tray::XEmbedIcon>(state_, [this] { shown_changed_(); });
    if (xembed_) xembed_->set_shown(wanted);
  }

  AppHandle& app_;
  const std::string id_;
  std::function<void()> shown_changed_;
  tray::IconState state_;
  std::unique_ptr<tray::SniItem> sni_;
  std::unique_ptr<tray::XEmbedIcon> xembed_;
};

class LinuxTrayHost final : public TrayHost {
 public:
  explicit LinuxTrayHost(AppHandle& app) : app_(app) {}

  ~LinuxTrayHost() override {
    icons_.clear();
    if (bus_) g_object_unref(bus_);
  }

  Result<std::shared_ptr<TrayIcon>> create(TrayIconSpec spec) override {
    Result<std::shared_ptr<TrayIcon>> created;
    app_.run_on_main_thread_and_wait([&] { created = create_here(std::move(spec)); });
    return created;
  }

  std::shared_ptr<TrayIcon> find(std::string_view id) override {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(std::string(id));
    return it == icons_.end() ? nullptr : it->second;
  }

  void watch_icons(std::function<void(bool visible)> on_change) override { watchers_.push_back(std::move(on_change)); }

  bool icons_visible() override {
    bool visible = false;
    app_.run_on_main_thread_and_wait([&] { visible = any_shown_here(); });
    return visible;
  }

 private:
  Result<std::shared_ptr<TrayIcon>> create_here(TrayIconSpec spec) {
    if (find(spec.id)) return fail("tray icon " + spec.id + " exists");
    if (!bus_tried_) {
      // No session bus: the icons can only be XEmbed ones.
      bus_tried_ = true;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
    auto icon = std::make_shared<LinuxTrayIcon>(app_, std::move(spec), [this] { check_shown(); });
    icon->start(bus_, ++serial_);
    {
      std::lock_guard lock(mutex_);
      icons_.emplace(icon->id(), icon);
    }
    check_shown();
    return std::shared_ptr<TrayIcon>(icon);
  }

  // On the main thread: whether a notification area shows any icon.
  bool any_shown_here() {
    std::vector<std::shared_ptr<LinuxTrayIcon>> icons;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, icon] : icons_) icons.push_back(icon);
    }
    return std::any_of(icons.begin(), icons.end(), [](const auto& icon) { return icon->visible(); });
  }

  // On the main thread, whenever an icon may have come into or gone out of
  // sight: tells the watchers when the answer differs from the last one.
  void check_shown() {
    const bool shown = any_shown_here();
    if (shown == shown_) return;
    shown_ = shown;
    // A watcher may add another one meanwhile; a deque keeps the running one in place.
    for (std::size_t i = 0, n = watchers_.size(); i < n; ++i) watchers_[i](shown);
  }

  AppHandle& app_;
  // Main thread only.
  std::deque<std::function<void(bool)>> watchers_;
  bool shown_ = false;
  GDBusConnection* bus_ = nullptr;
  bool bus_tried_ = false;
  int serial_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LinuxTrayIcon>> icons_;
};

}  // namespace

std::unique_ptr<TrayHost> make_system_tray_host(AppHandle& app) { return std::make_unique<LinuxTrayHost>(app); }

}  // namespace kasmo
