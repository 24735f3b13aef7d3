// The XEmbed side of the tray: a GtkStatusIcon for system trays that speak
// only XEmbed, and the GTK popup menu that both kinds of icon open.

#include <string>

#include "platform/global_shortcut.hpp"
#include "platform/linux/tray_parts.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace kasmo::tray {

namespace {

constexpr const char* kItemIdKey = "kasmo-item-id";

// The accelerator text shown beside a label ("CmdOrCtrl+Shift+R" as Shift+Ctrl+R).
void show_accelerator(GtkWidget* item, const std::string& accelerator) {
  auto shortcut = parse_shortcut(accelerator);
  if (!shortcut) return;
  guint key = gdk_keyval_to_lower(gdk_keyval_from_name(shortcut->key.c_str()));
  if (key == GDK_KEY_VoidSymbol || key == 0) return;
  int mods = (shortcut->ctrl ? GDK_CONTROL_MASK : 0) | (shortcut->shift ? GDK_SHIFT_MASK : 0) |
             (shortcut->alt ? GDK_MOD1_MASK : 0) | (shortcut->super ? GDK_SUPER_MASK : 0);
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, GdkModifierType(mods));
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() < std::size_t(image.width) * image.height * 4)
    return nullptr;
  GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                int(image.height), int(image.width * 4));
  g_bytes_unref(pixels);
  return pixbuf;
}

// The selection that an XEmbed tray manager owns.
std::string tray_selection(GdkDisplay* display) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  G_GNUC_END_IGNORE_DEPRECATIONS
  return "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
}

bool tray_manager_present() {
  if (!have_x11_display()) return false;
  GdkDisplay* display = gdk_display_get_default();
  Atom selection = gdk_x11_get_xatom_by_name_for_display(display, tray_selection(display).c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), selection) != None;
}

}  // namespace

bool have_x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

// GDK ends the process on an X error that no trap covers, and the XEmbed
// icon's window lives in a socket of another program, which may destroy it,
// the icon's window with it, at any moment: when it gives the tray up, or as
// soon as the icon unmaps itself (lxqt-panel does), which GTK does just
// before it destroys the window. Whatever is then asked of the window fails,
// and GTK asks for much of its own accord: it paints the icon, asks where the
// pointer is for its tooltip, makes the window anew for a new tray manager.
// So the icon has an X connection of its own, on which every error is
// trapped for good; the program's other windows keep GDK's rule.
GdkDisplay* icon_display() {
  static GdkDisplay* const display = []() -> GdkDisplay* {
    if (!have_x11_display()) return nullptr;
    GdkDisplay* own = gdk_display_open(gdk_display_get_name(gdk_display_get_default()));
    if (own) gdk_x11_display_error_trap_push(own);  // never popped
    return own;
  }();
  return display;
}

// --- the popup menu -------------------------------------------------------------

PopupMenu::~PopupMenu() {
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void PopupMenu::popup(const GdkEvent* trigger) {
  if (!have_x11_display()) return;
  // Rebuilt each time, so that it always shows the labels of the last refresh.
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const MenuItem& entry : state_.menu) {
    GtkWidget* item;
    if (entry.separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      if (!entry.accelerator.empty()) show_accelerator(item, entry.accelerator);
      g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  if (trigger) {
    // On the display of the icon that was clicked.
    gtk_menu_set_screen(GTK_MENU(menu_), gdk_window_get_screen(trigger->any.window));
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), trigger);
    return;
  }
  // Asked over the bus, with no event of ours: GTK places the menu and takes
  // its grab by a button release of the pointer on the root window.
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return;
  GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
  release->button.window =
      GDK_WINDOW(g_object_ref(gdk_screen_get_root_window(gdk_display_get_default_screen(display))));
  release->button.send_event = TRUE;
  release->button.time = GDK_CURRENT_TIME;
  release->button.button = GDK_BUTTON_SECONDARY;
  gdk_event_set_device(release, pointer);
  gtk_menu_popup_at_pointer(GTK_MENU(menu_), release);
  gdk_event_free(release);
}

void PopupMenu::on_activate(GtkMenuItem* item, gpointer self) {
  auto* menu = static_cast<PopupMenu*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id && menu->state_.on_menu) menu->state_.on_menu(id);
}

// --- the XEmbed icon --------------------------------------------------------------

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

XEmbedIcon::XEmbedIcon(IconState& state, std::function<void()> tray_changed)
    : state_(state), tray_changed_(std::move(tray_changed)), popup_(state), shown_(true) {
  // Everything is given at construction: changing a fresh icon (hiding it,
  // naming it) while it docks upsets GDK's update counting.
  GdkPixbuf* pixbuf = pixbuf_of(state_.image);
  // GTK makes the icon's widget, and watches for tray managers, on the
  // default display; for that moment it is the icon's.
  GdkDisplayManager* displays = gdk_display_manager_get();
  GdkDisplay* main_display = gdk_display_manager_get_default_display(displays);
  gdk_display_manager_set_default_display(displays, icon_display());
  // Titled by the id, not the program's name, so that its window is never taken for the main window.
  icon_ = GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "pixbuf", pixbuf, "title", state_.id.c_str(),
                                       "tooltip-text", state_.tooltip.c_str(), nullptr));
  gdk_display_manager_set_default_display(displays, main_display);
  if (pixbuf) g_object_unref(pixbuf);
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect_swapped(icon_, "notify::embedded", G_CALLBACK(on_tray_changed), this);
  // A tray manager that comes or goes. A panel may give the icon back before
  // it lets the tray go, as one that shuts down does, and until then the icon
  // counts as about to dock. GTK tells of the selection's new owner through a
  // clipboard of that selection.
  tray_owner_ =
      gtk_clipboard_get_for_display(main_display, gdk_atom_intern(tray_selection(main_display).c_str(), FALSE));
  g_signal_connect_swapped(tray_owner_, "owner-change", G_CALLBACK(on_tray_changed), this);
  gdk_window_add_filter(nullptr, on_x_event, this);
}

void XEmbedIcon::on_tray_changed(gpointer self) {
  auto* icon = static_cast<XEmbedIcon*>(self);
  if (icon->tray_changed_) icon->tray_changed_();
}

XEmbedIcon::~XEmbedIcon() {
  gdk_window_remove_filter(nullptr, on_x_event, this);
  g_signal_handlers_disconnect_by_data(tray_owner_, this);
  g_signal_handlers_disconnect_by_data(icon_, this);
  gtk_status_icon_set_visible(icon_, FALSE);
  g_object_unref(icon_);
}

void XEmbedIcon::set_shown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  gtk_status_icon_set_visible(icon_, shown);
}

void XEmbedIcon::tooltip_changed() { gtk_status_icon_set_tooltip_text(icon_, state_.tooltip.c_str()); }

GdkFilterReturn XEmbedIcon::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* icon = static_cast<XEmbedIcon*>(self);
  const auto* e = static_cast<const XEvent*>(xevent);
  if (e->type != DestroyNotify || e->xdestroywindow.event != e->xdestroywindow.window || !icon->shown_ ||
      e->xany.display != GDK_DISPLAY_XDISPLAY(icon_display()))
    return GDK_FILTER_CONTINUE;
  // The icon's window destroyed by someone else: a tray destroyed the socket
  // that held it. GTK would answer by destroying the icon's widget, under the
  // GtkStatusIcon that owns it. Shown afresh before GTK hears of it, the icon
  // has a new window, which asks the tray manager, if any, to dock it, and
  // GTK finds the old one gone already.
  GdkWindow* window = gdk_x11_window_lookup_for_display(icon_display(), e->xdestroywindow.window);
  if (!window || gdk_window_is_destroyed(window) ||
      gtk_status_icon_get_x11_window_id(icon->icon_) != e->xdestroywindow.window)
    return GDK_FILTER_CONTINUE;
  gtk_status_icon_set_visible(icon->icon_, FALSE);
  gtk_status_icon_set_visible(icon->icon_, TRUE);
  return GDK_FILTER_CONTINUE;
}

bool XEmbedIcon::visible() const { return shown_ && (gtk_status_icon_is_embedded(icon_) || tray_manager_present()); }

gboolean XEmbedIcon::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* icon = static_cast<XEmbedIcon*>(self);
  TrayIconEvent e;
  switch (event->button) {
    case GDK_BUTTON_PRIMARY:
      e.button = MouseButton::Left;
      break;
    case GDK_BUTTON_MIDDLE:
      e.button = MouseButton::Middle;
      break;
    case GDK_BUTTON_SECONDARY:
      e.button = MouseButton::Right;
      break;
    default:
      return FALSE;
  }
  if (event->type == GDK_2BUTTON_PRESS) {
    e.kind = TrayIconEvent::Kind::DoubleClick;
  } else if (event->type == GDK_BUTTON_PRESS) {
    e.state = ButtonState::Down;
  } else if (event->type != GDK_BUTTON_RELEASE) {
    return FALSE;
  }
  if (icon->state_.on_icon) icon->state_.on_icon(e);
  // The menu opens on the release of the right button (or the left one, when asked).
  const bool release = event->type == GDK_BUTTON_RELEASE;
  if (release && (e.button == MouseButton::Right || (e.button == MouseButton::Left && icon->state_.menu_on_left_click)))
    icon->popup_.popup(reinterpret_cast<const GdkEvent*>(event));
  return TRUE;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace kasmo::tray
