// The notification plugin: the page's notification object (a script every
// page gets) and its three commands, shown through the system's `Notifier`.
// Permission needs no asking on this platform.

#include <cstdint>
#include <span>

#include "core/task_pool.hpp"
#include "platform/notifier.hpp"
#include "platform/plugins.hpp"

namespace kasmo {

// The page script, embedded by the build from platform/notification_page.js.
std::span<const std::uint8_t> notification_page_script();

namespace {

const Json* text_field(const Json* object, std::string_view key) {
  const Json* v = object && object->is_object() ? object->find(key) : nullptr;
  return v && v->is_string() ? v : nullptr;
}

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }

  std::string init_script() const override {
    auto bytes = notification_page_script();
    return std::string(bytes.begin(), bytes.end());
  }

  bool handle_command(AppHandle& app, std::string_view command, const Json& args, Responder& responder) override {
    if (command == "is_permission_granted") {
      responder.resolve("true");
      return true;
    }
    if (command == "request_permission") {
      responder.resolve("\"granted\"");
      return true;
    }
    if (command == "notify") {
      notify(app, args, responder);
      return true;
    }
    return false;
  }

 private:
  static void notify(AppHandle& app, const Json& args, Responder& responder) {
    const Json* options = args.find("options");
    const Json* title = text_field(options, "title");
    const Json* body = options ? options->find("body") : nullptr;
    if (!title || (body && !body->is_null() && !body->is_string())) {
      responder.reject("invalid args for command notify: expected `options` with a `title` text and a `body` text");
      return;
    }
    auto* notifier = app.try_state<Notifier>();
    if (!notifier) {
      responder.reject("notification not shown: no notifier in this build");
      return;
    }
    DesktopNotification n{title->as_string(), body && body->is_string() ? body->as_string() : std::string(), {}};
    if (const RgbaImage* icon = app.default_window_icon()) n.icon = *icon;
    // Showing may wait on the desktop's service: never on the calling (main) thread.
    blocking_pool().spawn([notifier, n = std::move(n), responder]() mutable {
      auto shown = notifier->show(n);
      if (shown)
        responder.resolve("null");
      else
        responder.reject(shown.error().text());
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace kasmo
