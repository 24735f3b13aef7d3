// PLACEHOLDER: the desktop tray backend comes with the tray work.

#include <map>

#include "platform/app_handle.hpp"
#include "platform/tray.hpp"

namespace kasmo {

namespace {

class HiddenIcon final : public TrayIcon {
 public:
  explicit HiddenIcon(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  Result<void> set_menu(Menu) override { return {}; }
  Result<void> set_tooltip(std::string) override { return {}; }

 private:
  std::string id_;
};

class NoTrayHost final : public TrayHost {
 public:
  Result<std::shared_ptr<TrayIcon>> create(TrayIconSpec spec) override {
    auto icon = std::make_shared<HiddenIcon>(spec.id);
    icons_[spec.id] = icon;
    return std::shared_ptr<TrayIcon>(icon);
  }
  std::shared_ptr<TrayIcon> find(std::string_view id) override {
    auto it = icons_.find(std::string(id));
    return it == icons_.end() ? nullptr : it->second;
  }
  bool icons_visible() override { return false; }

 private:
  std::map<std::string, std::shared_ptr<TrayIcon>> icons_;
};

}  // namespace

std::unique_ptr<TrayHost> make_system_tray_host(AppHandle&) { return std::make_unique<NoTrayHost>(); }

}  // namespace kasmo
