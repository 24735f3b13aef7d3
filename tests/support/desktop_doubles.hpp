#pragma once
// A notification area, a global-shortcut service and a notifier that record
// what the program asks of them, for the shell's and the plugins' tests.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/global_shortcut.hpp"
#include "platform/notifier.hpp"
#include "platform/tray.hpp"

namespace kasmo::testing {

class FakeTrayIcon final : public TrayIcon {
 public:
  explicit FakeTrayIcon(TrayIconSpec spec) : spec_(std::move(spec)) {}
  const std::string& id() const override { return spec_.id; }
  Result<void> set_menu(Menu menu) override {
    std::lock_guard lock(mutex_);
    spec_.menu = std::move(menu);
    return {};
  }
  Result<void> set_tooltip(std::string tooltip) override {
    std::lock_guard lock(mutex_);
    spec_.tooltip = std::move(tooltip);
    return {};
  }

  TrayIconSpec spec() const {
    std::lock_guard lock(mutex_);
    return spec_;
  }
  // The labels of the menu, a separator as "-".
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& item : spec().menu) out.push_back(item.separator ? "-" : item.label);
    return out;
  }
  std::string tooltip() const { return spec().tooltip; }
  // What the desktop would report.
  void choose(const std::string& item_id) { spec_.on_menu(item_id); }
  void pointer(const TrayIconEvent& event) { spec_.on_icon(*this, event); }

 private:
  mutable std::mutex mutex_;
  TrayIconSpec spec_;
};

class FakeTrayHost final : public TrayHost {
 public:
  Result<std::shared_ptr<TrayIcon>> create(TrayIconSpec spec) override {
    auto icon = std::make_shared<FakeTrayIcon>(std::move(spec));
    std::lock_guard lock(mutex_);
    icons_[icon->id()] = icon;
    return std::shared_ptr<TrayIcon>(icon);
  }
  std::shared_ptr<TrayIcon> find(std::string_view id) override { return fake(id); }
  bool icons_visible() override { return visible; }
  void watch_icons(std::function<void(bool)> on_change) override { watchers.push_back(std::move(on_change)); }
  // A notification area starts or stops showing the icons; the watchers hear of a change only.
  void set_visible(bool now) {
    if (now == visible) return;
    visible = now;
    for (auto& watcher : watchers) watcher(now);
  }
  void show_icons() { set_visible(true); }
  void hide_icons() { set_visible(false); }

  std::shared_ptr<FakeTrayIcon> fake(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(std::string(id));
    return it == icons_.end() ? nullptr : it->second;
  }
  bool visible = true;
  std::vector<std::function<void(bool)>> watchers;

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeTrayIcon>> icons_;
};

class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  bool is_registered(const Shortcut& s) override {
    std::lock_guard lock(mutex_);
    return registered_.count(s.text()) != 0;
  }
  Result<void> register_shortcut(const Shortcut& s) override {
    std::lock_guard lock(mutex_);
    ++registrations;
    if (!refuse.empty()) return fail(refuse);
    registered_.insert(s.text());
    return {};
  }
  Result<void> unregister(const Shortcut& s) override {
    std::lock_guard lock(mutex_);
    registered_.erase(s.text());
    return {};
  }

  std::string refuse;  // when set, registrations fail with this text
  int registrations = 0;

 private:
  std::mutex mutex_;
  std::set<std::string> registered_;
};

// Keeps every notification with the thread that showed it.
class RecordingNotifier final : public Notifier {
 public:
  struct Shown {
    DesktopNotification notification;
    std::thread::id thread;
  };

  Result<void> show(const DesktopNotification& n) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({n, std::this_thread::get_id()});
    if (!refuse.empty()) return fail(refuse);
    return {};
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  std::string refuse;  // when set, showing fails with this text

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

}  // namespace kasmo::testing
