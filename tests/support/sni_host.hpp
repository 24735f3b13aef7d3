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

// What a watcher says of the hosts that show its items.
enum class WatcherHosts {
  kAlways,  // one does
  kNone,    // none does
  // Those that registered and still own their names. One that goes is told
  // of by StatusNotifierHostUnregistered, or, "untold", not at all: the
  // protocol does not ask for the signal, and Debian's watcher sends none.
  kRegistered,
  kRegisteredUntold,
};

// Owns org.kde.StatusNotifierWatcher and answers on a thread of its own.
class SniWatcher {
 public:
  // `on_register` is called on the watcher's thread with each item it takes.
  static Result<std::unique_ptr<SniWatcher>> start(WatcherHosts hosts = WatcherHosts::kAlways,
                                                   std::function<void(const std::string&)> on_register = {});
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  // The items it holds as "service/path", in order of registration.
  std::vector<std::string> items() const;
  // The hosts it knows, by name.
  std::vector<std::string> hosts() const;
  // The first item it holds, once there is one.
  std::optional<std::string> wait_for_item(std::chrono::milliseconds timeout) const;
  // NewToolTip signals heard from items so far.
  int tooltip_signals() const;
  // Until `count` NewToolTip signals have been heard.
  bool wait_for_tooltip_signals(int count, std::chrono::milliseconds timeout) const;

 private:
  SniWatcher() = default;
  void run(WatcherHosts hosts, std::function<void(const std::string&)> on_register);
  // Follows `name`, forgetting it as an item or a host when it goes.
  void watch(const std::string& name, std::string item);
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self);

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  WatcherHosts hosts_mode_ = WatcherHosts::kAlways;
  std::function<void(const std::string&)> on_register_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ready_ = false;
  std::string start_error_;
  std::vector<std::string> items_;
  std::vector<std::string> hosts_;
  std::vector<guint> name_watches_;
  int tooltip_signals_ = 0;
};

// A StatusNotifierHost as its watcher knows one: a name, on a connection of
// its own, registered with the watcher on the bus. The name goes with the object.
class SniHostName {
 public:
  static Result<std::unique_ptr<SniHostName>> start(const std::string& name);
  ~SniHostName();
  SniHostName(const SniHostName&) = delete;
  SniHostName& operator=(const SniHostName&) = delete;

 private:
  explicit SniHostName(GDBusConnection* bus) : bus_(bus) {}
  GDBusConnection* bus_;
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
