#pragma once
// The framework's plugins the program adds at start-up, with what the program
// configures for each. Their commands answer only where this build carries them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/framework.hpp"
#include "platform/global_shortcut.hpp"

namespace kasmo {

using SecondInstanceCallback =
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

struct ShortcutEvent {
  ShortcutState state;
};
using ShortcutHandler = std::function<void(AppHandle&, std::string_view shortcut, const ShortcutEvent&)>;

class NamedPlugin : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

// Makes the program one instance per user: the framework claims the instance
// before any window exists; a later launch hands over to `callback`.
class SingleInstancePlugin final : public NamedPlugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback cb) : NamedPlugin("single-instance"), callback(std::move(cb)) {}
  SecondInstanceCallback callback;
};

// Start at login: "is_enabled", "enable" and "disable" on the system's
// registration (shared state `Autostart`), which starts the program with `args`.
class AutostartPlugin final : public NamedPlugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> launch_args)
      : NamedPlugin("autostart"), args(std::move(launch_args)) {}
  Result<void> setup(AppHandle& app) override;
  bool handle_command(AppHandle& app, std::string_view command, const Json& args, Responder& responder) override;
  std::vector<std::string> args;
};

// The desktop's handlers: "open_url" within the opener's URL scope and
// "reveal_item_in_dir", through the shared `Opener`.
class OpenerPlugin final : public NamedPlugin {
 public:
  OpenerPlugin() : NamedPlugin("opener") {}
  bool handle_command(AppHandle& app, std::string_view command, const Json& args, Responder& responder) override;
};

// Registers the system's global-shortcut service as shared state
// (`GlobalShortcuts`), with `handler` receiving the events of its shortcuts.
class GlobalShortcutPlugin final : public NamedPlugin {
 public:
  explicit GlobalShortcutPlugin(ShortcutHandler h) : NamedPlugin("global-shortcut"), handler(std::move(h)) {}
  Result<void> setup(AppHandle& app) override;
  ShortcutHandler handler;
};

inline std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }
// Desktop notifications through the `Notifier` service (platform/notification_plugin.cpp).
std::unique_ptr<Plugin> notification_plugin();

}  // namespace kasmo
