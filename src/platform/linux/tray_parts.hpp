#pragma once
// The pieces of the desktop tray (platform/linux/tray*.cpp): what one icon's
// backends share, the StatusNotifierItem on the session bus, the XEmbed icon
// and the GTK popup menu. Everything here lives on the main thread.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/tray.hpp"

typedef struct _DbusmenuServer DbusmenuServer;

namespace kasmo::tray {

// What an icon shows and whom it tells, owned by the icon.
struct IconState {
  std::string id;
  std::string title;  // the name a host shows for the icon
  RgbaImage image;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = false;
  // Both are called on the main thread and never throw.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent& event)> on_icon;
};

// The icon's menu as a GTK popup, built from the current items each time it opens.
class PopupMenu {
 public:
  explicit PopupMenu(IconState& state) : state_(state) {}
  ~PopupMenu();
  PopupMenu(const PopupMenu&) = delete;
  PopupMenu& operator=(const PopupMenu&) = delete;

  // Opens at the pointer; `trigger` is the button event that asked for it, if any.
  void popup(const GdkEvent* trigger);

 private:
  static void on_activate(GtkMenuItem* item, gpointer self);

  IconState& state_;
  GtkWidget* menu_ = nullptr;
};

// Whether GTK has an X11 display, which the XEmbed icon and the popup menu need.
bool have_x11_display();
// The X connection of XEmbed icons, their own (see tray_xembed.cpp); none
// without X11 or when it cannot be opened.
GdkDisplay* icon_display();

// A StatusNotifierItem with a dbusmenu menu. It registers with the
// StatusNotifierWatcher whenever one owns its name on the bus, and calls
// `on_change` when that registration or the watcher's host changes.
class SniItem {
 public:
  SniItem(GDBusConnection* bus, IconState& state, int serial, std::function<void()> on_change);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // Exports the item and its menu, takes the item's name and registers it
  // with a watcher that is on the bus now, all before returning.
  Result<void> start();
  void menu_changed();
  void tooltip_changed();

  // A watcher holds the item.
  bool registered() const { return !registered_with_.empty(); }
  // ...and says that a host shows its items. A watcher that comes later is
  // asked about its hosts before the item registers, so that this turns true
  // with the registration, not a round trip after it.
  bool shown() const { return registered() && host_registered_; }

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                          const gchar* property, GError** error, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar* name, const gchar* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar* name, gpointer self);
  static void on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                const gchar* signal, GVariant* params, gpointer self);
  static void on_name_owner_changed(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                    const gchar* signal, GVariant* params, gpointer self);

  void register_now(const std::string& owner);
  void register_later(const std::string& owner);
  void read_host_later();
  GVariant* build_menu_root_variant() const;
  void set_menu_root();

  GDBusConnection* bus_;
  IconState& state_;
  std::function<void()> on_change_;
  PopupMenu popup_;
  std::string name_;
  std::string path_;
  std::string menu_path_;
  GVariant* pixmaps_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  guint signal_id_ = 0;
  guint host_name_ids_[2] = {};  // NameOwnerChanged of hosts' names
  bool owns_name_ = false;
  std::string watcher_owner_;     // the watcher's unique name now; empty while there is none
  std::string registered_with_;   // the watcher that holds the item; empty while none does
  bool host_registered_ = false;  // what the watcher now on the bus says of its hosts
};

// A GtkStatusIcon in an XEmbed system tray.
class XEmbedIcon {
 public:
  // Shown from the start, on the icon_display(), which must be there.
  // `tray_changed` runs when a tray takes the icon or lets it go, and when a
  // tray manager comes or goes.
  XEmbedIcon(IconState& state, std::function<void()> tray_changed);
  ~XEmbedIcon();
  XEmbedIcon(const XEmbedIcon&) = delete;
  XEmbedIcon& operator=(const XEmbedIcon&) = delete;

  void set_shown(bool shown);
  void tooltip_changed();
  // Shown, and embedded in a tray or about to be (a tray manager is there).
  bool visible() const;

 private:
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_tray_changed(gpointer self);
  // Each X event, before GDK and GTK handle it.
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  IconState& state_;
  std::function<void()> tray_changed_;
  PopupMenu popup_;
  GtkStatusIcon* icon_ = nullptr;
  GtkClipboard* tray_owner_ = nullptr;  // the display's, for the tray manager's selection
  bool shown_ = false;
};

}  // namespace kasmo::tray
