// Keep-awake through a logind sleep inhibitor: the lock is a file descriptor
// that logind hands out, and it lasts until that descriptor is closed.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <memory>

#include "platform/keep_awake.hpp"

namespace kasmo {

namespace {

// logind may be slow, but a recording must not wait long for it.
constexpr int kInhibitTimeoutMs = 5000;

class LogindHold final : public KeepAwakeHold {
 public:
  explicit LogindHold(int fd) : fd_(fd) {}
  ~LogindHold() override { ::close(fd_); }

 private:
  int fd_;
};

class LogindKeepAwake final : public KeepAwake {
 public:
  std::unique_ptr<KeepAwakeHold> hold() override {
    // No system bus or no logind: nothing to hold, and nothing to report.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!bus) return nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "Kasmo", "Recording a meeting", "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kInhibitTimeoutMs, nullptr, &fds, nullptr, nullptr);
    g_object_unref(bus);
    std::unique_ptr<KeepAwakeHold> hold;
    if (reply && fds) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      int fd = g_unix_fd_list_get(fds, index, nullptr);
      if (fd >= 0) hold = std::make_unique<LogindHold>(fd);
    }
    if (reply) g_variant_unref(reply);
    if (fds) g_object_unref(fds);
    return hold;
  }
};

}  // namespace

std::shared_ptr<KeepAwake> make_system_keep_awake() { return std::make_shared<LogindKeepAwake>(); }

}  // namespace kasmo
