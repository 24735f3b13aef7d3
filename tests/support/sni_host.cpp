/*
 * Plays the panel side of StatusNotifierItem tests over D-Bus. SniWatcher::start makes a private
 * GMainContext and a thread whose run() connects to the session bus, exports the watcher
 * interface, counts NewToolTip signals and claims the watcher name, then reports ready or an error
 * through mutex_ and changed_ before looping. start blocks on that handshake. Calls then reach
 * on_method and on_get on that thread, which add items and hosts under mutex_, while watch()
 * removes them when their bus names vanish. SniHostName holds a host name on its own connection,
 * and SniItemReader reads an item's properties and dbusmenu layout with blocking calls.
 */
#include "support/sni_host.hpp"

#include <algorithm>

namespace kasmo::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Every synchronous bus call in this file waits at most five seconds before failing with a timeout
// error.
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

// Takes ownership of error and frees it after copying its message; a null error yields the text
// "failed".
std::unexpected<AppError> fail_with(GError* error) {
  std::string text = error ? error->message : "failed";
  if (error) g_error_free(error);
  return fail(text);
}

// A name that the watcher follows: an item's service, or a host.
struct NameWatch {
  // Not owned; the vanish callback reaches the watcher's lists and bus through it.
  SniWatcher* watcher;
  // The bus name followed, which for a host is also its entry in hosts_.
  std::string name;
  std::string item;  // empty for a host
};

}  // namespace

// Resolves the session bus address and opens a fresh client connection, so closing it later drops
// only the names it owns and leaves the process's shared connection alone.
GDBusConnection* new_session_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* bus =
      g_dbus_connection_new_for_address_sync(address,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  g_free(address);
  // Keeps GIO from ending the process when this connection closes or the bus goes away.
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// --- the watcher -------------------------------------------------------------------

Result<std::unique_ptr<SniWatcher>> SniWatcher::start(WatcherHosts hosts,
                                                      std::function<void(const std::string&)> on_register) {
  // The constructor is private, so watchers come from start, and run() fills in the bus state.
  std::unique_ptr<SniWatcher> w(new SniWatcher());
  w->context_ = g_main_context_new();
  w->loop_ = g_main_loop_new(w->context_, FALSE);
  // The thread holds a raw pointer; the destructor joins it before the object goes. hosts and
  // on_register are stored by run() before any callback can fire.
  w->thread_ = std::thread(
      [p = w.get(), hosts, on_register = std::move(on_register)]() mutable { p->run(hosts, std::move(on_register)); });
  std::unique_lock lock(w->mutex_);
  // No timeout: each path through run() either sets ready_ after owning the name or records a
  // start error.
  w->changed_.wait(lock, [&] { return w->ready_ || !w->start_error_.empty(); });
  if (!w->start_error_.empty()) {
    std::string text = w->start_error_;
    lock.unlock();
    w->thread_.join();
    // Clearing the joined thread leaves it non-joinable, so the destructor, run when w goes out of
    // scope, skips posting the quit and joining, and only unrefs the loop and context.
    w->thread_ = {};
    return fail(text);
  }
  return w;
}

SniWatcher::~SniWatcher() {
  if (thread_.joinable()) {
    // Quit from inside the loop, so that a quit can never come before the loop runs.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    // Attached to the watcher's own context, so the quit runs on the watcher thread.
    g_source_attach(source, context_);
    g_source_unref(source);
    // After the join, run() has closed the bus and drained the context, so releasing the loop and
    // context here is the last use.
    thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void SniWatcher::run(WatcherHosts hosts, std::function<void(const std::string&)> on_register) {
  // Makes context_ the thread default, so the object registration, signal subscription and name
  // watches set up below dispatch here rather than on the global context.
  g_main_context_push_thread_default(context_);
  hosts_mode_ = hosts;
  on_register_ = std::move(on_register);
  auto failed = [&](std::string text) {
    std::lock_guard lock(mutex_);
    start_error_ = std::move(text);
    changed_.notify_all();
  };
  bus_ = new_session_connection();
  guint object_id = 0, signal_id = 0;
  if (!bus_) {
    failed("no session bus");
  } else {
    // Method calls go to on_method and property reads to on_get; the null setter leaves every
    // property read-only.
    static const GDBusInterfaceVTable vtable = {on_method, on_get, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Exports the single interface of the parsed XML at the watcher path, with this as user data
    // for both handlers.
    object_id =
        g_dbus_connection_register_object(bus_, kWatcherPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Matches NewToolTip from any sender and path, so every item on the bus counts toward
    // tooltip_signals_.
    signal_id = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
          auto* w = static_cast<SniWatcher*>(self);
          std::lock_guard lock(w->mutex_);
          ++w->tooltip_signals_;
          w->changed_.notify_all();
        },
        this, nullptr);
    GError* error = nullptr;
    // Flag 4 asks for the name without queueing; only reply 1, primary owner, means this
    // connection now holds it.
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", kWatcherName, 4u), G_VARIANT_TYPE("(u)"),
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    if (!reply) {
      failed(error->message);
      g_error_free(error);
    } else if (answer != 1) {
      failed("the watcher's name is taken");
    } else {
      {
        std::lock_guard lock(mutex_);
        ready_ = true;
        changed_.notify_all();
      }
      // Serves calls until the destructor's idle source quits the loop.
      g_main_loop_run(loop_);
    }
  }
  // The watches go first, before the bus closes, so no vanish callback reaches the lists during
  // teardown.
  for (guint id : name_watches_) g_bus_unwatch_name(id);
  if (bus_) {
    if (signal_id) g_dbus_connection_signal_unsubscribe(bus_, signal_id);
    if (object_id) g_dbus_connection_unregister_object(bus_, object_id);
    // Closing drops the name at once; items see the watcher go.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  // Let the callbacks that the unsubscriptions queued run before the context goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

void SniWatcher::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* w = static_cast<SniWatcher*>(self);
  // The reply is sent before the argument is read, so the caller never waits on the bookkeeping or
  // the on_register callback below.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const char* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  // A name means the item's usual path; a path means the caller's own connection.
  const bool by_path = arg[0] == '/';
  // "/Tray" from sender :1.42 gives service ":1.42"; a bare name such as "org.example.Item" is the
  // service itself.
  const std::string service = by_path ? sender : arg;
  if (std::string_view(method) == "RegisterStatusNotifierHost") {
    // Only the two registered modes keep hosts; under kAlways and kNone the call is answered and
    // ignored, so hosts_ stays empty.
    if (w->hosts_mode_ != WatcherHosts::kRegistered && w->hosts_mode_ != WatcherHosts::kRegisteredUntold) return;
    {
      std::lock_guard lock(w->mutex_);
      // A host registering twice is recorded, watched and announced once.
      if (std::find(w->hosts_.begin(), w->hosts_.end(), service) != w->hosts_.end()) return;
      w->hosts_.push_back(service);
      w->changed_.notify_all();
    }
    // An empty item marks this as a host watch, so the name's vanishing removes it from hosts_.
    w->watch(service, "");
    g_dbus_connection_emit_signal(w->bus_, nullptr, kWatcherPath, kWatcherName, "StatusNotifierHostRegistered", nullptr,
                                  nullptr);
    return;
  }
  if (std::string_view(method) != "RegisterStatusNotifierItem") return;
  // ":1.42" with "/Tray" stores ":1.42/Tray"; "org.example.Item" stores
  // "org.example.Item/StatusNotifierItem".
  const std::string item = service + (by_path ? arg : "/StatusNotifierItem");
  {
    std::lock_guard lock(w->mutex_);
    // A repeated registration of the same service and path is dropped without a signal or
    // callback.
    if (std::find(w->items_.begin(), w->items_.end(), item) != w->items_.end()) return;
    w->items_.push_back(item);
    w->changed_.notify_all();
  }
  // Each item gets its own watch on its service, so several items on one name are each dropped
  // when that name leaves the bus.
  w->watch(service, item);
  g_dbus_connection_emit_signal(w->bus_, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                g_variant_new("(s)", item.c_str()), nullptr);
  // Called after the lock is released, since mutex_ is not recursive and the callback may call
  // items() or hosts().
  if (w->on_register_) w->on_register_(item);
}

void SniWatcher::watch(const std::string& name, std::string item) {
  name_watches_.push_back(g_bus_watch_name_on_connection(
      bus_, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* watch = static_cast<NameWatch*>(data);
        SniWatcher* w = watch->watcher;
        bool host_gone = false;
        {
          std::lock_guard lock(w->mutex_);
          // An item watch erases only its item; a host watch erases its name and notes whether it
          // was there, so a second vanish emits nothing.
          if (!watch->item.empty())
            std::erase(w->items_, watch->item);
          else
            host_gone = std::erase(w->hosts_, watch->name) > 0;
          w->changed_.notify_all();
        }
        // Only kRegistered announces a departed host; kRegisteredUntold drops it without a signal.
        if (host_gone && w->hosts_mode_ == WatcherHosts::kRegistered)
          g_dbus_connection_emit_signal(w->bus_, nullptr, kWatcherPath, kWatcherName, "StatusNotifierHostUnregistered",
                                        nullptr, nullptr);
      },
      new NameWatch{this, name, std::move(item)}, [](gpointer data) { delete static_cast<NameWatch*>(data); }));
}

GVariant* SniWatcher::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                             GError**, gpointer self) {
  auto* w = static_cast<SniWatcher*>(self);
  const std::string_view p = property;
  // Under kAlways a host is claimed even with none registered; otherwise true only while hosts_ is
  // non-empty, so kNone always answers false.
  if (p == "IsStatusNotifierHostRegistered") {
    std::lock_guard lock(w->mutex_);
    return g_variant_new_boolean(w->hosts_mode_ == WatcherHosts::kAlways || !w->hosts_.empty());
  }
  // Version 0 whatever the mode.
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  // The remaining declared property, RegisteredStatusNotifierItems, is built as an "as" in
  // registration order.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  std::lock_guard lock(w->mutex_);
  for (const auto& item : w->items_) g_variant_builder_add(&list, "s", item.c_str());
  return g_variant_builder_end(&list);
}

std::vector<std::string> SniWatcher::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<std::string> SniWatcher::hosts() const {
  std::lock_guard lock(mutex_);
  return hosts_;
}

// Returns the earliest registered item still held, which may predate the call; nullopt when none
// is there within timeout.
std::optional<std::string> SniWatcher::wait_for_item(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

int SniWatcher::tooltip_signals() const {
  std::lock_guard lock(mutex_);
  return tooltip_signals_;
}

// The count is cumulative since start, so count is compared against every signal heard, not only
// new ones.
bool SniWatcher::wait_for_tooltip_signals(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return tooltip_signals_ >= count; });
}

// --- a host ---------------------------------------------------------------------------

Result<std::unique_ptr<SniHostName>> SniHostName::start(const std::string& name) {
  // A connection of its own, so destroying the host drops exactly this name.
  GDBusConnection* bus = new_session_connection();
  if (!bus) return fail("no session bus");
  // Wrapped before the calls, so a failure below still closes and releases the connection through
  // the destructor.
  std::unique_ptr<SniHostName> host(new SniHostName(bus));
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return fail_with(error);
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != 1) return fail(name + " is taken");
  // Registers with whatever owns the watcher name, passing the bus name rather than a path.
  reply = g_dbus_connection_call_sync(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierHost",
                                      g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                      kCallTimeoutMs, nullptr, &error);
  if (!reply) return fail_with(error);
  g_variant_unref(reply);
  return host;
}

SniHostName::~SniHostName() {
  // Closing drops the name at once.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

Result<std::vector<std::string>> registered_items(GDBusConnection* bus) {
  GError* error = nullptr;
  // Reads the property through org.freedesktop.DBus.Properties.Get and unwraps the returned
  // variant to a list of strings.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return fail_with(error);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::vector<std::string> items;
  GVariantIter it;
  g_variant_iter_init(&it, value);
  const char* item = nullptr;
  while (g_variant_iter_next(&it, "&s", &item)) items.emplace_back(item);
  g_variant_unref(value);
  g_variant_unref(reply);
  return items;
}

// --- the reader -------------------------------------------------------------------

SniItemReader::SniItemReader(GDBusConnection* bus, const std::string& item) : bus_(bus) {
  // Splits at the first slash: ":1.42/Tray" gives service ":1.42" and path "/Tray"; a name with no
  // slash uses "/StatusNotifierItem".
  const auto slash = item.find('/');
  service_ = item.substr(0, slash);
  path_ = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
}

// On success the caller owns the returned variant and must unref it.
Result<GVariant*> SniItemReader::get(const char* property) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, service_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return fail_with(error);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

Result<std::string> SniItemReader::text(const char* property) {
  auto value = get(property);
  if (!value) return fail(value.error());
  std::string out;
  if (g_variant_is_of_type(*value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(*value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(*value, nullptr);
  // Object paths are never empty, so this accepts exactly strings, empty ones included, and object
  // paths, and fails every other type.
  const bool ok = !out.empty() || g_variant_is_of_type(*value, G_VARIANT_TYPE_STRING);
  g_variant_unref(*value);
  if (!ok) return fail(std::string(property) + " is not a text");
  return out;
}

Result<bool> SniItemReader::flag(const char* property) {
  auto value = get(property);
  if (!value) return fail(value.error());
  const bool is_bool = g_variant_is_of_type(*value, G_VARIANT_TYPE_BOOLEAN);
  const bool on = is_bool && g_variant_get_boolean(*value);
  g_variant_unref(*value);
  if (!is_bool) return fail(std::string(property) + " is not a boolean");
  return on;
}

Result<std::string> SniItemReader::tooltip_title() {
  auto value = get("ToolTip");
  if (!value) return fail(value.error());
  // The type is checked before any child is read, so a mismatched ToolTip fails instead of reading
  // wrong fields.
  if (!g_variant_is_of_type(*value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    g_variant_unref(*value);
    return fail("ToolTip is not (sa(iiay)ss)");
  }
  const char* title = nullptr;
  // Child 2 is the first trailing string, after the icon name and the pixmap array.
  g_variant_get_child(*value, 2, "&s", &title);
  std::string out = title;
  g_variant_unref(*value);
  return out;
}

Result<std::vector<Pixmap>> SniItemReader::pixmaps(const char* property) {
  auto value = get(property);
  if (!value) return fail(value.error());
  if (!g_variant_is_of_type(*value, G_VARIANT_TYPE("a(iiay)"))) {
    g_variant_unref(*value);
    return fail(std::string(property) + " is not a(iiay)");
  }
  std::vector<Pixmap> out;
  GVariantIter it;
  g_variant_iter_init(&it, *value);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // Each byte array comes out as its own variant reference, unreffed at the end of each round.
  while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    // Element size 1 makes n the byte count, copied into argb; a 2x2 ARGB icon gives n = 16.
    const void* data = g_variant_get_fixed_array(bytes, &n, 1);
    out.push_back({w, h, std::string(static_cast<const char*>(data), n)});
    g_variant_unref(bytes);
  }
  g_variant_unref(*value);
  return out;
}

Result<std::vector<DbusMenuEntry>> SniItemReader::menu() {
  auto menu_path = text("Menu");
  if (!menu_path) return fail(menu_path.error());
  GError* error = nullptr;
  // Asks for the layout from root id 0 with depth -1, and an empty property list, meaning every
  // property.
  GVariant* reply = g_dbus_connection_call_sync(bus_, service_.c_str(), menu_path->c_str(), "com.canonical.dbusmenu",
                                                "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv({}, 0)),
                                                G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &error);
  if (!reply) return fail_with(error);
  // The reply is (revision, layout); child 1 is the root's (id, props, children), child 2 its
  // children, each boxed in a variant. Only this top level is read.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<DbusMenuEntry> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    DbusMenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &entry.id);
    props = g_variant_get_child_value(child, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    const char* s = nullptr;
    // A separator becomes "-" and keeps no label; an entry with neither a separator type nor a
    // label keeps an empty label.
    if (g_variant_dict_lookup(&dict, "type", "&s", &s) && std::string_view(s) == "separator")
      entry.label = "-";
    else if (g_variant_dict_lookup(&dict, "label", "&s", &s))
      entry.label = s;
    // Stays true when the key is absent.
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) entry.enabled = enabled;
    if (GVariant* keys = g_variant_dict_lookup_value(&dict, "shortcut", G_VARIANT_TYPE("aas"))) {
      for (gsize k = 0; k < g_variant_n_children(keys); ++k) {
        // Combinations are joined by spaces and keys within one by "+": [[Control, Shift, R],
        // [F5]] gives "Control+Shift+R F5".
        if (k) entry.shortcut += " ";
        GVariant* combo = g_variant_get_child_value(keys, k);
        gsize n = 0;
        // The returned strings belong to combo, so only the array itself is freed.
        const gchar** parts = g_variant_get_strv(combo, &n);
        for (gsize j = 0; j < n; ++j) entry.shortcut += (j ? "+" : "") + std::string(parts[j]);
        g_free(parts);
        g_variant_unref(combo);
      }
      g_variant_unref(keys);
    }
    g_variant_dict_clear(&dict);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(std::move(entry));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

Result<void> SniItemReader::click(int entry_id) {
  // The Menu path is read again on each click, so a menu moved by the item is still reached.
  auto menu_path = text("Menu");
  if (!menu_path) return fail(menu_path.error());
  GError* error = nullptr;
  // A "clicked" event carries an int32 0 payload and timestamp 0; the reply body is ignored.
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, service_.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return fail_with(error);
  g_variant_unref(reply);
  return {};
}

Result<void> SniItemReader::call(const char* method) {
  GError* error = nullptr;
  // Every method gets coordinates (0, 0), and only whether the call failed is kept.
  GVariant* reply = g_dbus_connection_call_sync(bus_, service_.c_str(), path_.c_str(), "org.kde.StatusNotifierItem",
                                                method, g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &error);
  if (!reply) return fail_with(error);
  g_variant_unref(reply);
  return {};
}

}  // namespace kasmo::testing
