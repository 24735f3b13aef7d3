#pragma once
// The far side of a StatusNotifierItem, for the tray's tests: a watcher with
// a host on a session-bus connection of its own, and a reader that uses an
// item and its dbusmenu menu the way a panel does.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace kasmo::testing {

// A new connection to the session bus (not the process's shared one); nothing when there is no bus.
GDBusConnection* new_session_connection();

// Owns org.kde.StatusNotifierWatcher and answers on a thread of its own.
class SniWatcher {
 public:
  // `host_registered`: what it says of IsStatusNotifierHostRegistered.
  // `on_register` is called on the watcher's thread with each item it takes.
  static Result<std::unique_ptr<SniWatcher>> start(bool host_registered = true,
                                                   std::function<void(const std::string&)> on_register = {});
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  // The items it holds as "service/path", in order of registration.
  std::vector<std::string> items() const;
  // The first item it holds, once there is one.
  std::optional<std::string> wait_for_item(std::chrono::milliseconds timeout) const;
  // NewToolTip signals heard from items so far.
  int tooltip_signals() const;
  // Until `count` NewToolTip signals have been heard.
  bool wait_for_tooltip_signals(int count, std::chrono::milliseconds timeout) const;

 private:
  SniWatcher() = default;
  void run(bool host_registered, std::function<void(const std::string&)> on_register);
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self);

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool host_registered_ = true;
  std::function<void(const std::string&)> on_register_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ready_ = false;
  std::string start_error_;
  std::vector<std::string> items_;
  std::vector<guint> item_watches_;
  int tooltip_signals_ = 0;
};

// The items that the watcher on the bus holds.
Result<std::vector<std::string>> registered_items(GDBusConnection* bus);

struct DbusMenuEntry {
  int id = 0;
  std::string label;  // "-" for a separator
  bool enabled = true;
  std::string shortcut;  // "Control+Shift+R"; empty when it has none
};

struct Pixmap {
  int width = 0, height = 0;
  std::string argb;
};

// One item, named as a watcher lists it ("service/path"); calls are synchronous.
class SniItemReader {
 public:
  SniItemReader(GDBusConnection* bus, const std::string& item);

  Result<std::string> text(const char* property);  // a string or object path property
  Result<bool> flag(const char* property);
  Result<std::string> tooltip_title();
  Result<std::vector<Pixmap>> pixmaps(const char* property);
  // The menu's top level, in order.
  Result<std::vector<DbusMenuEntry>> menu();
  // What a host sends when the user chooses the entry.
  Result<void> click(int entry_id);
  // "Activate", "ContextMenu", "SecondaryActivate" at (0, 0).
  Result<void> call(const char* method);

 private:
  Result<GVariant*> get(const char* property);

  GDBusConnection* bus_;
  std::string service_;
  std::string path_;
};

}  // namespace kasmo::testing
