#include "support/fake_notification_service.hpp"

#include <future>

namespace kasmo::testing {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Introspection data for the one registered interface; connect() takes interfaces[0] of this node,
// so this interface must stay first, and Notify's in-arguments must match the format parsed in
// on_method_call.
constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
  </interface>
</node>)";

// Trampoline from the GDBus C callback to the member; `self` is the user data given at
// registration, the service itself.
void method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<FakeNotificationService*>(self)->on_method_call(method, parameters, invocation);
}

// Only method calls are handled; the property get and set slots are null.
const GDBusInterfaceVTable kVtable = {method_call, nullptr, nullptr, {}};

// Takes ownership of `error`: copies its message and then frees it; a null error gives "unknown
// error".
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

FakeNotificationService::FakeNotificationService(Mode mode, Listener on_notify, std::vector<std::string> capabilities)
    : mode_(mode), on_notify_(std::move(on_notify)), capabilities_(std::move(capabilities)) {}

Result<std::unique_ptr<FakeNotificationService>> FakeNotificationService::start(Mode mode, Listener on_notify,
                                                                                std::vector<std::string> capabilities) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<FakeNotificationService> service(
      new FakeNotificationService(mode, std::move(on_notify), std::move(capabilities)));
  // Both are created before the thread starts, so the destructor can always invoke onto the
  // context and unref it.
  service->context_ = g_main_context_new();
  service->loop_ = g_main_loop_new(service->context_, FALSE);
  std::promise<Result<void>> connected;
  auto* self = service.get();
  // `connected` is captured by reference, which holds because start() blocks on its future before
  // returning.
  service->thread_ = std::thread([self, &connected] {
    // Calls to the object are delivered to the context that registered it.
    g_main_context_push_thread_default(self->context_);
    auto r = self->connect();
    const bool ok = r.has_value();
    connected.set_value(std::move(r));
    // The loop runs only after a successful connect; on failure the thread ends at once, which
    // lets the destructor join it.
    if (ok) g_main_loop_run(self->loop_);
    g_main_context_pop_thread_default(self->context_);
  });
  // Blocks until the thread sets the promise, so the caller gets either a service that owns the
  // name or the connect error.
  auto r = connected.get_future().get();
  if (!r) return fail(r.error());  // the destructor joins the ended thread
  return service;
}

// Runs on the service thread with context_ as thread default, so calls to the registered object
// are dispatched to that loop. Failures return early and leave connection_ for the destructor to
// release.
Result<void> FakeNotificationService::connect() {
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return fail("no session bus: " + error_text(error));
  // A private connection to the bus address; MESSAGE_BUS_CONNECTION makes GDBus perform the Hello
  // handshake, so the connection has a unique name before RequestName.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection_) return fail("cannot connect: " + error_text(error));
  // Keeps a closed connection, as in the destructor, from ending the process.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, &error);
  if (!node) return fail(error_text(error));
  guint id =
      g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &kVtable, this, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (id == 0) return fail("cannot register the object: " + error_text(error));

  // The DO_NOT_QUEUE flag of RequestName: when the name has another owner, the request does not
  // wait in line.
  constexpr guint32 kDoNotQueue = 4;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kName, kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) return fail("cannot request the name: " + error_text(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // A reply of 1 means primary owner; any other reply, such as 3 (exists) under DO_NOT_QUEUE,
  // means the name belongs to someone else, so the start fails.
  if (answer != 1) return fail("another service owns " + std::string(kName));
  return {};
}

// A joinable thread means start() created it. Teardown is queued on context_, so the GDBus objects
// are released on the thread that owns them, and join() waits for that.
FakeNotificationService::~FakeNotificationService() {
  if (thread_.joinable()) {
    // Everything GDBus holds belongs to the service's thread; it ends there.
    g_main_context_invoke(
        context_,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<FakeNotificationService*>(p);
          // Closing drops the bus name and the connection; the held Hang invocations are then
          // released by unreffing the references kept in on_method_call.
          if (self->connection_) g_dbus_connection_close_sync(self->connection_, nullptr, nullptr);
          for (auto* invocation : self->held_) g_object_unref(invocation);
          self->held_.clear();
          // Quitting makes g_main_loop_run return, so the thread pops its context and join() below
          // can finish.
          g_main_loop_quit(self->loop_);
          return G_SOURCE_REMOVE;
        },
        this);
    thread_.join();
  }
  // The final references are dropped after the join, when no thread runs the context any longer.
  if (connection_) g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Dispatches by method name. Every branch answers the invocation, except Notify in Hang mode,
// which keeps it.
void FakeNotificationService::on_method_call(const char* method, GVariant* parameters,
                                             GDBusMethodInvocation* invocation) {
  const std::string_view name = method;
  if (name == "GetCapabilities") {
    // GVariant's ^as needs a null-terminated array of string pointers; the pointers refer to
    // capabilities_, which outlives the g_variant_new call.
    std::vector<const char*> caps;
    for (const auto& c : capabilities_) caps.push_back(c.c_str());
    caps.push_back(nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps.data()));
    return;
  }
  if (name == "GetServerInformation") {
    // Fixed name, vendor, version and spec-version strings.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "kasmo-test", "kasmo", "1", "1.2"));
    return;
  }
  if (name == "CloseNotification") {
    // Accepted and ignored; no state is kept per notification id.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // Notify (susssasa{sv}i)
  const char *app_name = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  gint32 timeout = 0;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  // &s borrows strings from `parameters` without copying, and they are copied into n below; `as`
  // yields an iterator and @a{sv} a new reference, and both are freed below.
  g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
                &timeout);
  ReceivedNotification n{app_name, summary, body, {}};
  // Tries the image hint names in this order and records the first one holding a value of the
  // image struct type; a hint with a matching name but another type does not count.
  for (const char* hint : {"image-data", "image_data", "icon_data"}) {
    if (GVariant* v = g_variant_lookup_value(hints, hint, G_VARIANT_TYPE("(iiibiiay)"))) {
      n.image_hint = hint;
      g_variant_unref(v);
      break;
    }
  }
  g_variant_iter_free(actions);
  g_variant_unref(hints);
  // The count is read under the same lock as the push, so the reply id is this notification's
  // position: 1 for the first, 2 for the second.
  std::size_t count;
  {
    std::lock_guard lock(mutex_);
    received_.push_back(n);
    count = received_.size();
  }
  // Notified after the lock is released; waiters in wait_for recheck the size themselves.
  changed_.notify_all();
  // The listener runs on the service thread, after the notification is already stored.
  if (on_notify_) on_notify_(n);
  // In Hang mode the invocation is kept unanswered, and the destructor releases it.
  if (mode_ == Mode::Hang) {
    held_.push_back(invocation);  // ours until answered; never answered
    return;
  }
  // Since the count includes the notification just stored, ids start at 1 and are never 0.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(count)));
}

std::vector<ReceivedNotification> FakeNotificationService::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Returns true as soon as at least `count` are stored, including ones that arrived before the
// call, and false if the timeout passes first.
bool FakeNotificationService::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

}  // namespace kasmo::testing
