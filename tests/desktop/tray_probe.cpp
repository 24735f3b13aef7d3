// What the tray's end-to-end test needs of a desktop that it has no tool for:
// a StatusNotifierWatcher with a host, a panel's use of the registered item
// and its menu, and a few X11 looks that need no window manager.
//
//   tray-probe watcher [no-host]  owns the watcher's name until SIGTERM; prints "ready", then "registered ITEM";
//                                 "no-host": a watcher that says no host shows its items
//   tray-probe item               the first item the watcher holds
//   tray-probe get PROPERTY       a property of that item (ToolTip: its title; IconPixmap: WIDTHxHEIGHT)
//   tray-probe menu               the item's menu, one entry a line: label [shortcut], "-" for a separator
//   tray-probe click N            chooses the Nth entry of the menu (from 1)
//   tray-probe call METHOD        Activate, ContextMenu, ... at (0, 0)
//   tray-probe xembed-tray        succeeds while an XEmbed system tray manager is there
//   tray-probe xembed-manager S   an XEmbed system tray that docks icons and prints "ready"; on SIGTERM it
//                                 gives them back first and lets the tray go S seconds later, as a panel
//                                 that undocks its icons while it shuts down
//   tray-probe popup-menu         succeeds while a popup menu is mapped
//   tray-probe close WINDOW SECS  asks WINDOW to close as a window manager would, then prints what the
//                                 program did with it: "hidden", "iconify", "destroyed" or "nothing"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/sni_host.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace kasmo::testing;

int usage() {
  std::fprintf(
      stderr,
      "usage: tray-probe watcher [no-host]|item|get P|menu|click N|call M|xembed-tray|xembed-manager S|popup-menu|"
      "close W S\n");
  return 2;
}

int complain(const std::string& text) {
  std::fprintf(stderr, "tray-probe: %s\n", text.c_str());
  return 1;
}

// SIGTERM and SIGINT, blocked to be taken by sigwait or sigtimedwait, not by handlers.
sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

int run_watcher(bool host) {
  const sigset_t stop = block_stop_signals();
  auto watcher = SniWatcher::start(host, [](const std::string& item) {
    std::printf("registered %s\n", item.c_str());
    std::fflush(stdout);
  });
  if (!watcher) return complain(watcher.error().text());
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

int run_item_command(std::string_view command, int argc, char** argv) {
  GDBusConnection* bus = new_session_connection();
  if (!bus) return complain("no session bus");
  auto items = registered_items(bus);
  if (!items) return complain(items.error().text());
  if (items->empty()) return complain("no item is registered");
  SniItemReader item(bus, items->front());
  if (command == "item") {
    std::printf("%s\n", items->front().c_str());
  } else if (command == "get" && argc == 3) {
    const std::string_view property = argv[2];
    if (property == "ToolTip") {
      auto title = item.tooltip_title();
      if (!title) return complain(title.error().text());
      std::printf("%s\n", title->c_str());
    } else if (property == "IconPixmap") {
      auto pixmaps = item.pixmaps("IconPixmap");
      if (!pixmaps) return complain(pixmaps.error().text());
      for (const auto& p : *pixmaps)
        std::printf("%dx%d%s\n", p.width, p.height,
                    p.argb.size() == std::size_t(p.width) * p.height * 4 ? "" : " (wrong length)");
    } else if (property == "ItemIsMenu") {
      auto flag = item.flag(argv[2]);
      if (!flag) return complain(flag.error().text());
      std::printf("%s\n", *flag ? "true" : "false");
    } else {
      auto text = item.text(argv[2]);
      if (!text) return complain(text.error().text());
      std::printf("%s\n", text->c_str());
    }
  } else if (command == "menu") {
    auto menu = item.menu();
    if (!menu) return complain(menu.error().text());
    for (const auto& e : *menu)
      std::printf("%s%s%s\n", e.label.c_str(), e.enabled ? "" : " (disabled)",
                  e.shortcut.empty() ? "" : (" [" + e.shortcut + "]").c_str());
  } else if (command == "click" && argc == 3) {
    auto menu = item.menu();
    if (!menu) return complain(menu.error().text());
    const std::size_t n = std::strtoul(argv[2], nullptr, 10);
    if (n < 1 || n > menu->size()) return complain("no entry " + std::string(argv[2]));
    if (auto r = item.click((*menu)[n - 1].id); !r) return complain(r.error().text());
  } else if (command == "call" && argc == 3) {
    if (auto r = item.call(argv[2]); !r) return complain(r.error().text());
  } else {
    return usage();
  }
  g_object_unref(bus);
  return 0;
}

Atom atom(Display* x, const char* name) { return XInternAtom(x, name, False); }

bool has_atom(Display* x, Window w, Atom property, Atom wanted) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, w, property, 0, 32, False, XA_ATOM, &type, &format, &count, &rest, &data) != Success)
    return false;
  bool found = false;
  for (unsigned long i = 0; data && format == 32 && i < count; ++i)
    found = found || reinterpret_cast<Atom*>(data)[i] == wanted;
  if (data) XFree(data);
  return found;
}

int run_x_command(std::string_view command, int argc, char** argv) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return complain("no display");
  Window root = DefaultRootWindow(x);
  int result = 1;
  if (command == "xembed-tray") {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    result = XGetSelectionOwner(x, atom(x, name.c_str())) != None ? 0 : 1;
  } else if (command == "popup-menu") {
    Window parent = 0, unused = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(x, root, &unused, &parent, &children, &count);
    const Atom type = atom(x, "_NET_WM_WINDOW_TYPE"), menu = atom(x, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable && has_atom(x, children[i], type, menu))
        result = 0;
    }
    if (children) XFree(children);
  } else if (command == "close" && argc == 4) {
    const Window w = std::strtoul(argv[2], nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    // A window manager hears an iconify request as WM_CHANGE_STATE on the
    // root window; any client listening there for substructure changes does too.
    XSelectInput(x, root, SubstructureNotifyMask);
    XSelectInput(x, w, StructureNotifyMask);
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = w;
    close.xclient.message_type = atom(x, "WM_PROTOCOLS");
    close.xclient.format = 32;
    close.xclient.data.l[0] = long(atom(x, "WM_DELETE_WINDOW"));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w, False, NoEventMask, &close);
    XFlush(x);
    const Atom change_state = atom(x, "WM_CHANGE_STATE");
    const char* outcome = "nothing";
    while (std::chrono::steady_clock::now() < deadline && std::string_view(outcome) == "nothing") {
      while (XPending(x)) {
        XEvent e;
        XNextEvent(x, &e);
        if (e.type == UnmapNotify && e.xunmap.window == w)
          outcome = "hidden";
        else if (e.type == DestroyNotify && e.xdestroywindow.window == w)
          outcome = "destroyed";
        else if (e.type == ClientMessage && e.xclient.window == w && e.xclient.message_type == change_state &&
                 e.xclient.data.l[0] == IconicState)
          outcome = "iconify";
      }
      if (std::string_view(outcome) == "nothing") usleep(20000);
    }
    std::printf("%s\n", outcome);
    result = 0;
  } else {
    result = usage();
  }
  XCloseDisplay(x);
  return result;
}

// The XEmbed system tray protocol, as far as docking goes: the tray owns the
// screen's selection, says so to the root window, and reparents each icon
// that asks to dock into a window of its own.
int run_xembed_manager(int linger_seconds) {
  const sigset_t stop = block_stop_signals();
  Display* x = XOpenDisplay(nullptr);
  if (!x) return complain("no display");
  Window root = DefaultRootWindow(x);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window tray = XCreateWindow(x, root, 0, 0, 64, 32, 0, CopyFromParent, InputOutput, CopyFromParent,
                                    CWOverrideRedirect, &attributes);
  XSelectInput(x, tray, SubstructureNotifyMask);
  XMapWindow(x, tray);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = atom(x, name.c_str());
  XSetSelectionOwner(x, selection, tray, CurrentTime);
  if (XGetSelectionOwner(x, selection) != tray) return complain("another tray owns " + name);
  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = root;
  manager.xclient.message_type = atom(x, "MANAGER");
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  manager.xclient.data.l[1] = long(selection);
  manager.xclient.data.l[2] = long(tray);
  XSendEvent(x, root, False, StructureNotifyMask, &manager);
  XFlush(x);
  std::printf("ready\n");
  std::fflush(stdout);

  const Atom opcode = atom(x, "_NET_SYSTEM_TRAY_OPCODE");
  const Atom xembed = atom(x, "_XEMBED");
  std::vector<Window> icons;
  const timespec look{0, 20'000'000};
  while (sigtimedwait(&stop, nullptr, &look) < 0) {
    while (XPending(x)) {
      XEvent e;
      XNextEvent(x, &e);
      if (e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == 0) {
        const Window icon = Window(e.xclient.data.l[2]);
        XReparentWindow(x, icon, tray, 32 * int(icons.size() % 2), 0);
        XMapWindow(x, icon);
        XEvent embedded{};
        embedded.xclient.type = ClientMessage;
        embedded.xclient.window = icon;
        embedded.xclient.message_type = xembed;
        embedded.xclient.format = 32;
        embedded.xclient.data.l[0] = CurrentTime;
        embedded.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
        embedded.xclient.data.l[3] = long(tray);
        XSendEvent(x, icon, False, NoEventMask, &embedded);
        icons.push_back(icon);
      } else if (e.type == DestroyNotify) {
        std::erase(icons, e.xdestroywindow.window);
      }
    }
  }
  // Shutting down: the icons go back to the root window at once, the tray
  // only later.
  for (Window icon : icons) {
    XUnmapWindow(x, icon);
    XReparentWindow(x, icon, root, 0, 0);
  }
  XSync(x, False);
  std::printf("undocked\n");
  std::fflush(stdout);
  sleep(static_cast<unsigned>(linger_seconds));
  XCloseDisplay(x);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "watcher" && argc == 2) return run_watcher(true);
  if (command == "watcher" && argc == 3 && std::string_view(argv[2]) == "no-host") return run_watcher(false);
  if (command == "xembed-manager" && argc == 3) return run_xembed_manager(std::atoi(argv[2]));
  if (command == "xembed-tray" || command == "popup-menu" || command == "close")
    return run_x_command(command, argc, argv);
  return run_item_command(command, argc, argv);
}
