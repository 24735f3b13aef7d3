// What the tray's end-to-end test needs of a desktop that it has no tool for:
// a StatusNotifierWatcher with a host, a panel's use of the registered item
// and its menu, and a few X11 looks that need no window manager.
//
//   tray-probe watcher [no-host|hosts]
//                                 owns the watcher's name until SIGTERM; prints "ready", then "registered ITEM";
//                                 "no-host": a watcher that says no host shows its items; "hosts": one that says so
//                                 while a host that registered still owns its name, and sends no signal when one goes
//   tray-probe host               a host as the watcher sees it: owns a host's name, registers it and prints "ready";
//                                 keeps it until it ends
//   tray-probe item               the first item the watcher holds
//   tray-probe get PROPERTY       a property of that item (ToolTip: its title; IconPixmap: WIDTHxHEIGHT)
//   tray-probe menu               the item's menu, one entry a line: label [shortcut], "-" for a separator
//   tray-probe click N            chooses the Nth entry of the menu (from 1)
//   tray-probe call METHOD        Activate, ContextMenu, ... at (0, 0)
//   tray-probe xembed-tray        succeeds while an XEmbed system tray manager is there
//   tray-probe xembed-manager S   an XEmbed system tray that docks icons and prints "ready"; on SIGTERM it
//                                 gives them back first and lets the tray go S seconds later, as a panel
//                                 that undocks its icons while it shuts down
//   tray-probe xembed-swap sni|xembed N
//                                 an XEmbed system tray that prints "ready"; on SIGUSR1 it is replaced N times, by
//                                 a watcher with a host or by another XEmbed tray, each time destroying its sockets
//                                 under the icons; prints "swapped I" per round and "done" once the icon is back
//                                 after the last; then serves as a tray until SIGTERM
//   tray-probe popup-menu         succeeds while a popup menu is mapped
//   tray-probe close WINDOW SECS  asks WINDOW to close as a window manager would, then prints what the
//                                 program did with it: "hidden", "iconify", "destroyed" or "nothing"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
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
      "usage: tray-probe watcher [no-host|hosts]|host|item|get P|menu|click N|call M|xembed-tray|xembed-manager S|"
      "xembed-swap sni|xembed N|popup-menu|close W S\n");
  return 2;
}

// A line for the test script, at once.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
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

// Says "ready" and waits for one of the `stop` signals.
int ready_until_stopped(const sigset_t& stop) {
  say("ready");
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

int run_watcher(WatcherHosts hosts) {
  const sigset_t stop = block_stop_signals();
  auto watcher = SniWatcher::start(hosts, [](const std::string& item) { say("registered " + item); });
  if (!watcher) return complain(watcher.error().text());
  return ready_until_stopped(stop);
}

int run_host() {
  const sigset_t stop = block_stop_signals();
  auto host = SniHostName::start("org.kde.StatusNotifierHost-" + std::to_string(getpid()));
  if (!host) return complain(host.error().text());
  return ready_until_stopped(stop);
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

// A ClientMessage of 32-bit values to `window`.
XEvent client_message(Display* x, Window window, const char* type, std::initializer_list<long> values) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = atom(x, type);
  e.xclient.format = 32;
  std::copy(values.begin(), values.end(), e.xclient.data.l);
  return e;
}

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
    XEvent close = client_message(x, w, "WM_PROTOCOLS", {long(atom(x, "WM_DELETE_WINDOW")), CurrentTime});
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

// The XEmbed system tray protocol, as far as docking goes, as panels speak
// it: the tray owns the screen's selection with a window of its own, says so
// to the root window, and docks each icon that asks into a socket of a panel
// window. A socket whose icon unmaps or goes is destroyed at once (lxqt-panel
// does so), with the icon inside if it is still there.
class XEmbedTray {
 public:
  // Nothing when another tray owns the selection. `argb`: asks its icons for
  // a 32-bit visual, as a compositing panel does.
  static std::unique_ptr<XEmbedTray> take(Display* x, bool argb = false) {
    std::unique_ptr<XEmbedTray> tray(new XEmbedTray(x));
    const Window root = DefaultRootWindow(x);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    tray->panel_ = XCreateWindow(x, root, 0, 0, 64, 32, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect, &attributes);
    XSelectInput(x, tray->panel_, StructureNotifyMask | SubstructureNotifyMask);
    XMapWindow(x, tray->panel_);
    tray->manager_ = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(x, tray->manager_, StructureNotifyMask);
    XVisualInfo visual{};
    if (argb && XMatchVisualInfo(x, DefaultScreen(x), 32, TrueColor, &visual)) {
      const unsigned long id = visual.visualid;
      XChangeProperty(x, tray->manager_, atom(x, "_NET_SYSTEM_TRAY_VISUAL"), XA_VISUALID, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&id), 1);
    }
    XSetSelectionOwner(x, tray->selection_, tray->manager_, CurrentTime);
    if (XGetSelectionOwner(x, tray->selection_) != tray->manager_) return nullptr;
    XEvent manager = client_message(x, root, "MANAGER", {CurrentTime, long(tray->selection_), long(tray->manager_)});
    XSendEvent(x, root, False, StructureNotifyMask, &manager);
    // Owned for everyone before anything else is said, so that an icon asking at once finds it.
    XSync(x, False);
    return tray;
  }

  // Destroys what is left of its windows, the sockets with the panel.
  ~XEmbedTray() {
    if (manager_ != None) XDestroyWindow(x_, manager_);
    if (panel_ != None) XDestroyWindow(x_, panel_);
    XSync(x_, False);
  }

  Window manager() const { return manager_; }
  Window panel() const { return panel_; }
  std::size_t docked() const { return docked_.size(); }

  // Lets the selection go by destroying the window that owns it; the panel and its sockets stay.
  void drop_selection() {
    XDestroyWindow(x_, manager_);
    manager_ = None;
    XSync(x_, False);
  }

  // Docks an icon that asks and tidies up after icons and windows that went,
  // whoever destroyed them.
  void handle(const XEvent& e) {
    if (e.type == ClientMessage && manager_ != None && e.xclient.window == manager_ &&
        e.xclient.message_type == opcode_ && e.xclient.data.l[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */) {
      dock(Window(e.xclient.data.l[2]));
    } else if (e.type == DestroyNotify && e.xdestroywindow.window == manager_) {
      manager_ = None;
    } else if (e.type == DestroyNotify && e.xdestroywindow.window == panel_) {
      panel_ = None;
      docked_.clear();
    } else if (e.type == UnmapNotify || e.type == DestroyNotify) {
      const Window gone = e.type == UnmapNotify ? e.xunmap.window : e.xdestroywindow.window;
      std::erase_if(docked_, [&](const Docked& d) {
        if (d.icon != gone && d.socket != gone) return false;
        if (d.icon == gone) {
          XDestroyWindow(x_, d.socket);
          XFlush(x_);
        }
        return true;
      });
    }
  }

  // Gives every icon back to the root window, as a panel that shuts down does.
  void give_back() {
    for (const Docked& d : docked_) {
      XUnmapWindow(x_, d.icon);
      XReparentWindow(x_, d.icon, DefaultRootWindow(x_), 0, 0);
    }
    docked_.clear();
    XSync(x_, False);
  }

 private:
  struct Docked {
    Window icon;
    Window socket;
  };

  explicit XEmbedTray(Display* x)
      : x_(x),
        selection_(atom(x, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x))).c_str())),
        opcode_(atom(x, "_NET_SYSTEM_TRAY_OPCODE")) {}

  void dock(Window icon) {
    const Window socket = XCreateSimpleWindow(x_, panel_, 32 * int(docked_.size() % 2), 0, 32, 32, 0, 0, 0);
    XSelectInput(x_, socket, SubstructureNotifyMask);
    XMapWindow(x_, socket);
    XReparentWindow(x_, icon, socket, 0, 0);
    XMapWindow(x_, icon);
    XEvent embedded =
        client_message(x_, icon, "_XEMBED", {CurrentTime, 0 /* XEMBED_EMBEDDED_NOTIFY */, 0, long(socket)});
    XSendEvent(x_, icon, False, NoEventMask, &embedded);
    XFlush(x_);
    docked_.push_back({icon, socket});
  }

  Display* x_;
  Atom selection_;
  Atom opcode_;
  Window manager_ = None;
  Window panel_ = None;
  std::vector<Docked> docked_;
};

// Windows of others come and go under the probe's feet; it takes no X error to heart.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Serves the trays' events, each as it comes, until `done` holds, for at most
// `seconds`; false when time ran out.
template <class Done>
bool serve_until(Display* x, std::initializer_list<XEmbedTray*> trays, double seconds, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    while (XPending(x)) {
      XEvent e;
      XNextEvent(x, &e);
      for (XEmbedTray* tray : trays)
        if (tray) tray->handle(e);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd connection{ConnectionNumber(x), POLLIN, 0};
    poll(&connection, 1, 1);
  }
}

int run_xembed_manager(int linger_seconds) {
  const sigset_t stop = block_stop_signals();
  Display* x = XOpenDisplay(nullptr);
  if (!x) return complain("no display");
  XSetErrorHandler(ignore_x_error);
  auto tray = XEmbedTray::take(x);
  if (!tray) return complain("another tray owns the system tray");
  say("ready");
  const timespec now{0, 0};
  while (sigtimedwait(&stop, nullptr, &now) < 0) serve_until(x, {tray.get()}, 0.02, [] { return false; });
  // Shutting down: the icons go back to the root window at once, the tray
  // only later.
  tray->give_back();
  say("undocked");
  sleep(static_cast<unsigned>(linger_seconds));
  tray.reset();
  XCloseDisplay(x);
  return 0;
}

// A tray replaced `rounds` times over, the old one letting its icons go in
// the ways that panels do, from the moment of SIGUSR1:
//  - "sni": by a panel with a StatusNotifierItem host. A watcher with a host
//    appears, and as an item registers with it the tray's windows, selection
//    and sockets with the icons in them, are destroyed from a connection of
//    its own, so that nothing waits between the two. Then a tray takes the
//    selection again and the watcher goes, which brings the icon back.
//  - "xembed": by another XEmbed tray that asks for another visual (32 bits
//    and back). The old one lets the selection go but keeps its sockets, each
//    until its icon unmaps, as GTK's icon does to make its window anew.
int run_xembed_swap(std::string_view to, int rounds) {
  const sigset_t stop = block_stop_signals();
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &go, nullptr);
  Display* x = XOpenDisplay(nullptr);
  Display* destroyer = XOpenDisplay(nullptr);
  if (!x || !destroyer) return complain("no display");
  XSetErrorHandler(ignore_x_error);
  auto tray = XEmbedTray::take(x);
  if (!tray) return complain("another tray owns the system tray");
  say("ready");
  const timespec now{0, 0};
  while (sigtimedwait(&go, nullptr, &now) < 0) {
    if (sigtimedwait(&stop, nullptr, &now) >= 0) return 0;
    serve_until(x, {tray.get()}, 0.02, [] { return false; });
  }
  bool argb = false;
  for (int round = 1; round <= rounds; ++round) {
    const std::string name = "round " + std::to_string(round);
    if (!serve_until(x, {tray.get()}, 10, [&] { return tray->docked() > 0; }))
      return complain(name + ": no icon is docked");
    if (to == "sni") {
      const Window manager = tray->manager(), panel = tray->panel();
      std::atomic<bool> taken{false};
      auto watcher = SniWatcher::start(WatcherHosts::kAlways, [&](const std::string&) {
        if (taken.exchange(true)) return;
        XDestroyWindow(destroyer, manager);
        XDestroyWindow(destroyer, panel);
        XSync(destroyer, False);
      });
      if (!watcher) return complain(watcher.error().text());
      if (!serve_until(x, {tray.get()}, 10, [&] { return taken && tray->manager() == None && tray->panel() == None; }))
        return complain(name + ": the item did not register");
      tray = XEmbedTray::take(x);
      if (!tray) return complain(name + ": another tray took the system tray");
      watcher->reset();  // the watcher goes
    } else {
      auto old = std::move(tray);
      old->drop_selection();
      argb = !argb;
      tray = XEmbedTray::take(x, argb);
      if (!tray) return complain(name + ": another tray took the system tray");
      if (!serve_until(x, {old.get(), tray.get()}, 10, [&] { return tray->docked() > 0; }))
        return complain(name + ": the icon did not move to the new tray");
    }
    say("swapped " + std::to_string(round));
  }
  if (!serve_until(x, {tray.get()}, 10, [&] { return tray->docked() > 0; }))
    return complain("the icon did not come back after the last round");
  say("done");
  while (sigtimedwait(&stop, nullptr, &now) < 0) serve_until(x, {tray.get()}, 0.02, [] { return false; });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "watcher" && argc == 2) return run_watcher(WatcherHosts::kAlways);
  if (command == "watcher" && argc == 3 && std::string_view(argv[2]) == "no-host")
    return run_watcher(WatcherHosts::kNone);
  if (command == "watcher" && argc == 3 && std::string_view(argv[2]) == "hosts")
    return run_watcher(WatcherHosts::kRegisteredUntold);
  if (command == "host" && argc == 2) return run_host();
  if (command == "xembed-manager" && argc == 3) return run_xembed_manager(std::atoi(argv[2]));
  if (command == "xembed-swap" && argc == 4 &&
      (std::string_view(argv[2]) == "sni" || std::string_view(argv[2]) == "xembed"))
    return run_xembed_swap(argv[2], std::atoi(argv[3]));
  if (command == "xembed-tray" || command == "popup-menu" || command == "close")
    return run_x_command(command, argc, argv);
  return run_item_command(command, argc, argv);
}
