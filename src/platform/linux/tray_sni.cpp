// The StatusNotifierItem side of the tray: the item on the session bus, its
// dbusmenu menu, and its registration with the StatusNotifierWatcher, which
// is redone whenever a watcher takes the name again.

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string>

#include "platform/global_shortcut.hpp"
#include "platform/linux/tray_parts.hpp"

namespace kasmo::tray {

namespace {

// The watcher's well-known name. start() watches it and asks once who owns it, and registrations
// always go to the unique owner found for it rather than to this name.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Each dbusmenu item keeps its IconState id under this key, and on_menu_item_activated reads it
// back. The GTK popup's items use the same key string.
constexpr const char* kItemIdKey = "kasmo-item-id";
// Where hosts' bus names live, as the bus's arg0namespace matches them.
constexpr const char* kHostNameSpaces[] = {"org.kde", "org.freedesktop"};
// Calls that the setup hook waits for; a watcher that hangs must not hold the start for long.
constexpr int kBusTimeoutMs = 2000;

// Introspection data for the item's interface. register_object uses it to decide which method
// calls and property reads reach on_method and on_get, so a property answered in on_get must also
// be declared here.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parses kItemXml once, on first use. The extra reference keeps the interface info alive for the
// rest of the process after the node info is dropped.
GDBusInterfaceInfo* item_interface() {
  static GDBusInterfaceInfo* info = [] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    GDBusInterfaceInfo* i = g_dbus_node_info_lookup_interface(node, kItemInterface);
    g_dbus_interface_info_ref(i);
    g_dbus_node_info_unref(node);
    return i;
  }();
  return info;
}

// The icon as the item's pixmaps: ARGB32 in network byte order, one size.
GVariant* pixmaps_of(const RgbaImage& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // The pixel count is multiplied in size_t, so a large width times height does not overflow an
  // int.
  const std::size_t pixels = std::size_t(image.width) * image.height;
  // A 0-sized image, or a buffer holding fewer than four bytes per pixel, gives an empty list
  // instead of a pixmap.
  if (pixels > 0 && image.rgba.size() >= pixels * 4) {
    std::string argb(pixels * 4, '\0');
    // Each RGBA quad is rotated to ARGB. For example, a pixel stored as R=10 G=20 B=30 A=255 comes
    // out as the bytes 255, 10, 20, 30.
    for (std::size_t i = 0; i < pixels; ++i) {
      argb[i * 4] = char(image.rgba[i * 4 + 3]);
      argb[i * 4 + 1] = char(image.rgba[i * 4]);
      argb[i * 4 + 2] = char(image.rgba[i * 4 + 1]);
      argb[i * 4 + 3] = char(image.rgba[i * 4 + 2]);
    }
    // The fixed array copies argb's bytes, so the local string can go when the function returns.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", gint32(image.width), gint32(image.height), bytes);
  }
  // The builder's result is floating. ref_sink gives the caller one full reference, which the
  // constructor keeps in pixmaps_ and the destructor drops.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// Returns a fresh floating empty array on each call, so each use in on_get, including the one
// inside the ToolTip tuple, consumes its own.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// dbusmenu reads an underscore as a mnemonic mark; a literal one is doubled.
std::string dbusmenu_label(const std::string& label) {
  // For example, "Save_As" becomes "Save__As", which a host shows as "Save_As" with no mnemonic.
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The accelerator in dbusmenu's form: [["Control", "Shift", "R"]].
GVariant* dbusmenu_shortcut(const std::string& accelerator) {
  // If parse_shortcut rejects the text, this returns nullptr, and set_menu_root leaves the item
  // without a shortcut property.
  auto shortcut = parse_shortcut(accelerator);
  if (!shortcut) return nullptr;
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  // Modifiers are always added in the same order (control, alt, shift, super) and the key comes
  // last, whatever their order in the accelerator text.
  if (shortcut->ctrl) g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_CONTROL);
  if (shortcut->alt) g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_ALT);
  if (shortcut->shift) g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_SHIFT);
  if (shortcut->super) g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_SUPER);
  g_variant_builder_add(&keys, "s", shortcut->key.c_str());
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
  // The outer list holds a single inner list, since an item has one key combination.
  return g_variant_builder_end(&all);
}

// Runs `done` with the reply of an asynchronous call, unless the item is gone.
using ReplyFn = std::function<void(GVariant* reply)>;

// The callback owns the heap copy of `done` and deletes it however the call ends. A call ended by
// the cancellable returns without running `done`, so late replies never reach an SniItem that the
// destructor has already cancelled.
void call_async(GDBusConnection* bus, GCancellable* cancellable, const char* dest, const char* path,
                const char* interface, const char* method, GVariant* params, const GVariantType* reply_type,
                ReplyFn done) {
  g_dbus_connection_call(
      bus, dest, path, interface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ReplyFn> fn(static_cast<ReplyFn*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Only cancellation is swallowed. Any other failure still runs `done` with a null reply,
        // and every callback in this file handles that.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;
        }
        if (error) g_error_free(error);
        (*fn)(reply);
        // The reply is released as soon as `done` returns, so `done` must take its own reference
        // to keep any part of it.
        if (reply) g_variant_unref(reply);
      },
      new ReplyFn(std::move(done)));
}

// The watcher's IsStatusNotifierHostRegistered out of a Properties.Get reply;
// a watcher that cannot say is taken to have no host.
bool host_flag(GVariant* reply) {
  if (!reply) return false;
  GVariant* value = nullptr;
  // Every caller asks for the reply type "(v)", so the unpack here always meets that shape. A
  // boxed value that is not a boolean counts as no host.
  g_variant_get(reply, "(v)", &value);
  const bool on = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  return on;
}

// Reached when a host activates an item through dbusmenu. `state` is the IconState passed in
// set_menu_root. Separators carry no id and are ignored, and so are disabled items.
void on_menu_item_activated(DbusmenuMenuitem* item, guint, gpointer state) {
  auto* icon = static_cast<IconState*>(state);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (!id || !dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  if (icon->on_menu) icon->on_menu(id);
}

}  // namespace

// `serial` tells apart the icons of one process. For example, process 4242 with serial 2 gets the
// name "org.kde.StatusNotifierItem-4242-2", the path "/StatusNotifierItem/2" and the menu path
// "/MenuBar/2".
SniItem::SniItem(GDBusConnection* bus, IconState& state, int serial, std::function<void()> on_change)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), state_(state), on_change_(std::move(on_change)), popup_(state) {
  name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(serial);
  // A watcher given a name looks for the item at "/StatusNotifierItem"; a
  // further icon of this connection gets a path of its own and registers by it.
  path_ = serial == 1 ? "/StatusNotifierItem" : "/StatusNotifierItem/" + std::to_string(serial);
  menu_path_ = serial == 1 ? "/MenuBar" : "/MenuBar/" + std::to_string(serial);
  // The pixmap list is built once, from the image as it is at construction, and IconPixmap hands
  // out this value.
  pixmaps_ = pixmaps_of(state_.image);
  // One cancellable is shared by every asynchronous call the item makes, and the destructor
  // cancels it first.
  cancellable_ = g_cancellable_new();
}

SniItem::~SniItem() {
  // Cancelling first means pending replies are dropped in call_async, instead of running lambdas
  // that hold `this`.
  g_cancellable_cancel(cancellable_);
  // The signal subscriptions and the name watch are removed before the object goes, so no bus
  // callback receives a freed `this`.
  if (signal_id_) g_dbus_connection_signal_unsubscribe(bus_, signal_id_);
  for (guint id : host_name_ids_)
    if (id) g_dbus_connection_signal_unsubscribe(bus_, id);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  // No reply is awaited here, so destruction does not block on the bus.
  if (owns_name_)
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  if (menu_server_) g_object_unref(menu_server_);
  g_variant_unref(pixmaps_);
  g_object_unref(cancellable_);
  g_object_unref(bus_);
}

Result<void> SniItem::start() {
  // Only method calls and property reads are handled; the null set_property slot matches the
  // read-only properties in kItemXml.
  static const GDBusInterfaceVTable vtable = {on_method, on_get, nullptr, {}};
  GError* error = nullptr;
  // `this` becomes the user data of on_method and on_get. The object and its menu are exported
  // before the name is taken and before any registration, so a watcher or host that looks for them
  // finds them.
  object_id_ = g_dbus_connection_register_object(bus_, path_.c_str(), item_interface(), &vtable, this, nullptr, &error);
  if (!object_id_) {
    std::string text = error->message;
    g_error_free(error);
    return fail(AppError("StatusNotifierItem", {text}));
  }
  // The server is made for menu_path_, the path that the Menu property returns. set_menu_root then
  // gives it its first layout.
  menu_server_ = dbusmenu_server_new(menu_path_.c_str());
  set_menu_root();

  // Asks for the name without queueing and waits at most kBusTimeoutMs. A name that another
  // connection holds makes start() fail rather than wait.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name_.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  if (!reply) {
    std::string text = error->message;
    g_error_free(error);
    return fail(AppError("StatusNotifierItem", {text}));
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // On this path owns_name_ stays false, so the destructor releases nothing and tooltip_changed
  // emits nothing.
  if (answer != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */)
    return fail("StatusNotifierItem: " + name_ + " is taken");
  owns_name_ = true;

  // on_watcher_signal still compares each sender with watcher_owner_, so signals from any other
  // owner are dropped.
  signal_id_ = g_dbus_connection_signal_subscribe(bus_, kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, this, nullptr);
  // A watcher need not signal that a host went (the protocol does not ask
  // it to, and Debian's watcher does not), so the hosts' names are followed
  // too. The bus sends only the changes of names under these two.
  for (std::size_t i = 0; i < std::size(kHostNameSpaces); ++i)
    host_name_ids_[i] = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kHostNameSpaces[i], G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, on_name_owner_changed, this, nullptr);
  // The watch reports the current owner later, from the main loop, even when the GetNameOwner
  // below has already registered with it. on_watcher_appeared then skips an owner the item is
  // already registered with.
  watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                             on_watcher_vanished, this, nullptr);
  // The setup hook asks at once whether the icon shows, so the first
  // registration is made before returning; later ones follow the name watch.
  reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "GetNameOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
                                      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  if (reply) {
    const char* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    watcher_owner_ = owner;
    g_variant_unref(reply);
    // Registering synchronously means registered() and shown() are already correct when start()
    // returns, provided the watcher answers within the timeout.
    register_now(watcher_owner_);
  }
  return {};
}

void SniItem::register_now(const std::string& owner) {
  // For serial 1 the bus name is sent; for serial 2 the path "/StatusNotifierItem/2" is sent.
  const std::string what = path_ == "/StatusNotifierItem" ? name_ : path_;
  GVariant* reply = g_dbus_connection_call_sync(bus_, owner.c_str(), kWatcherPath, kWatcherInterface,
                                                "RegisterStatusNotifierItem", g_variant_new("(s)", what.c_str()),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  // A failed or timed-out registration leaves registered_with_ as it was and skips the host query.
  // This path never calls on_change_, because start() is its only caller.
  if (!reply) return;
  g_variant_unref(reply);
  registered_with_ = owner;
  reply = g_dbus_connection_call_sync(bus_, owner.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                                      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  // A watcher that does not answer this Get counts as having no host, so registered() can be true
  // while shown() is false.
  host_registered_ = host_flag(reply);
  if (reply) g_variant_unref(reply);
}

// Used for watchers that appear after start(). Each step checks that `owner` is still the watcher
// now known, and on_change_ fires only once the registration is answered.
void SniItem::register_later(const std::string& owner) {
  // The host is asked first, so that the registration's answer finds the
  // item either shown at once or shown nowhere yet: an icon that moves here
  // from an XEmbed tray leaves it in the same turn as a host takes it, never before.
  call_async(bus_, cancellable_, owner.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
             [this, owner](GVariant* reply) {
               // A reply from a watcher that has gone since counts for nothing.
               if (owner != watcher_owner_) return;
               // The flag is stored before registering, but shown() stays false until
               // registered_with_ is set below, so both turn true under a single on_change_.
               host_registered_ = host_flag(reply);
               const std::string what = path_ == "/StatusNotifierItem" ? name_ : path_;
               call_async(bus_, cancellable_, owner.c_str(), kWatcherPath, kWatcherInterface,
                          "RegisterStatusNotifierItem", g_variant_new("(s)", what.c_str()), nullptr,
                          [this, owner](GVariant* reply) {
                            // A failed registration changes nothing and sends no on_change_. The
                            // item registers again only when the watcher's name gets a new owner.
                            if (!reply || owner != watcher_owner_) return;
                            registered_with_ = owner;
                            on_change_();
                          });
             });
}

// Captures the owner now, so a reply from a watcher that has since been replaced cannot overwrite
// the flag of the new one. Both callers return early while watcher_owner_ is empty.
void SniItem::read_host_later() {
  const std::string owner = watcher_owner_;
  call_async(bus_, cancellable_, owner.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
             [this, owner](GVariant* reply) {
               if (owner != watcher_owner_) return;
               host_registered_ = host_flag(reply);
               on_change_();
             });
}

// Called for the first owner and for each new one. A restarted watcher has a new unique name that
// differs from registered_with_, so the item registers with it again.
void SniItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
  auto* item = static_cast<SniItem*>(self);
  item->watcher_owner_ = owner;
  if (item->registered_with_ != owner) item->register_later(owner);
}

// Everything known of the old watcher is dropped. on_change_ fires only if the item was
// registered, since otherwise registered() and shown() were already false.
void SniItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<SniItem*>(self);
  item->watcher_owner_.clear();
  item->host_registered_ = false;
  if (item->registered_with_.empty()) return;
  item->registered_with_.clear();
  item->on_change_();
}

void SniItem::on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                                GVariant*, gpointer self) {
  auto* item = static_cast<SniItem*>(self);
  // Heard while the registration is on its way too, lest it end with an answer gone stale.
  if (item->watcher_owner_.empty() || item->watcher_owner_ != sender) return;
  const std::string_view name = signal;
  if (name == "StatusNotifierHostRegistered") {
    // A new host makes a registered item shown at once, without asking the watcher again.
    item->host_registered_ = true;
    item->on_change_();
  } else if (name == "StatusNotifierHostUnregistered") {
    item->read_host_later();  // other hosts may remain
  }
}

void SniItem::on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* params, gpointer self) {
  auto* item = static_cast<SniItem*>(self);
  // Ignored while no watcher is known, because read_host_later asks the watcher now on the bus.
  if (item->watcher_owner_.empty() || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  // Only released names count (an empty new owner); names that are newly taken or change hands are
  // ignored.
  if (*new_owner) return;
  // Hosts take names of these forms; the watcher says whether any other remains.
  const std::string_view gone = name;
  if (gone.starts_with("org.kde.StatusNotifierHost-") || gone.starts_with("org.freedesktop.StatusNotifierHost-"))
    item->read_host_later();
}

void SniItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<SniItem*>(self);
  // Each call is answered at once with an empty reply, before any callback runs, so a callback
  // that opens a menu or takes time does not keep the caller waiting.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const std::string_view name = method;
  if (name == "Activate") {
    if (item->state_.on_icon) item->state_.on_icon(TrayIconEvent{});  // a click: left button, released
  } else if (name == "ContextMenu") {
    // Without a trigger event, PopupMenu places the menu at the pointer using a synthesized button
    // release. It does nothing when there is no X11 display.
    item->popup_.popup(nullptr);
  }
  // SecondaryActivate and Scroll mean nothing to this icon.
}

GVariant* SniItem::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer self) {
  auto* item = static_cast<SniItem*>(self);
  const IconState& s = item->state_;
  const std::string_view p = property;
  // These are fixed answers. Only Id, Title, ToolTip and ItemIsMenu come from IconState;
  // IconPixmap comes from the image as it was at construction.
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(s.id.c_str());
  if (p == "Title") return g_variant_new_string(s.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return g_variant_ref(item->pixmaps_);  // GDBus drops the reference it is given
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return g_variant_new_string("");
  // The tooltip is sent with an empty icon name, no pixmap, the tooltip text as its title and an
  // empty description.
  if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), s.tooltip.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(s.menu_on_left_click);
  if (p == "Menu") return g_variant_new_object_path(item->menu_path_.c_str());
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

void SniItem::set_menu_root() {
  // The whole tree is rebuilt from state_.menu on every call. Each item's id is copied onto it and
  // is freed together with the item.
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const MenuItem& entry : state_.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(entry.label).c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      if (GVariant* keys = entry.accelerator.empty() ? nullptr : dbusmenu_shortcut(entry.accelerator))
        dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT, keys);
      g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      // `&state_` is the handler's data, so the IconState must outlive every exported menu item.
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item_activated), &state_);
    }
    dbusmenu_menuitem_child_append(root, item);
    // child_append and set_root take their own references, so the local references to each item
    // and to the root are dropped once they are handed over.
    g_object_unref(item);
  }
  // Replacing the root tells the hosts that the layout changed.
  dbusmenu_server_set_root(menu_server_, root);
  g_object_unref(root);
}

void SniItem::menu_changed() {
  // Changes that come before start() has made the server are left to start(), which builds the
  // menu from the items current at that time.
  if (menu_server_) set_menu_root();
}

void SniItem::tooltip_changed() {
  // The signal is emitted only once the item owns its name. Hosts answer NewToolTip by reading
  // ToolTip, which on_get builds from state_.tooltip each time.
  if (!owns_name_) return;
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kItemInterface, "NewToolTip", nullptr, nullptr);
}

}  // namespace kasmo::tray
