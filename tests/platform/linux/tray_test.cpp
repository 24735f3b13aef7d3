// The desktop tray's StatusNotifierItem on a private session bus, seen from a
// watcher and host of the tests' own, with the program's tray logic on top.
// There is no display here, so no XEmbed icon stands in.

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/shell.hpp"
#include "platform/linux/xdg_paths.hpp"
#include "recorder/recorder.hpp"
#include "settings/settings.hpp"
#include "support/fake_window.hpp"
#include "support/sni_host.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

using namespace std::chrono_literals;
using testing::DbusMenuEntry;
using testing::SniHostName;
using testing::SniItemReader;
using testing::SniWatcher;
using testing::WatcherHosts;

// One private session bus for the whole run.
class PrivateSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    g_set_application_name("Kasmo");
  }
  void TearDown() override {
    // The shared connection would end the process when its bus goes.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
    g_test_dbus_stop(bus_);
    g_object_unref(bus_);
  }

 private:
  GTestDBus* bus_ = nullptr;
};

[[maybe_unused]] const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// An application whose main thread runs a GLib main loop on the default
// context, as the program's GTK main thread does.
class LoopApp final : public AppHandle {
 public:
  LoopApp() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    std::promise<void> running;
    thread_ = std::thread([this, &running] {
      g_idle_add(
          [](gpointer p) -> gboolean {
            static_cast<std::promise<void>*>(p)->set_value();
            return G_SOURCE_REMOVE;
          },
          &running);
      g_main_loop_run(loop_);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    });
    running.get_future().wait();
  }

  ~LoopApp() override {
    // The tray goes on the main thread, as GTK objects must; then whatever
    // that queued runs before the loop stops.
    run_on_main_thread_and_wait([this] { manage<TrayHost>(std::shared_ptr<TrayHost>()); });
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    thread_.join();
    g_main_loop_unref(loop_);
  }

  void emit(std::string_view, std::string) override {}
  void run_on_main_thread(std::function<void()> fn) override {
    if (std::this_thread::get_id() == thread_.get_id()) {
      fn();
      return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  bool on_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  void exit(int code) override { exit_code = code; }
  const RgbaImage* default_window_icon() const override { return &icon; }
  const PathResolver& path() const override { return paths_; }
  std::shared_ptr<Window> get_window(std::string_view label) override {
    return window && window->label() == label ? window : nullptr;
  }

  // Two pixels, so that the order of the channels shows.
  RgbaImage icon{{0x10, 0x20, 0x30, 0x40, 0xa0, 0xb0, 0xc0, 0xff}, 2, 1};
  std::shared_ptr<testing::FakeWindow> window = std::make_shared<testing::FakeWindow>("main");
  std::atomic<int> exit_code{-1};

 private:
  XdgPathResolver paths_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

template <class Fn>
bool eventually(Fn fn, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fn()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> labels(const std::vector<DbusMenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.label + (e.shortcut.empty() ? "" : " [" + e.shortcut + "]"));
  return out;
}

class Tray : public ::testing::Test {
 protected:
  Tray() {
    app_.manage(std::make_shared<Recorder>());
    app_.manage(std::make_shared<SettingsState>());
    app_.manage<SettingsHooks>(std::make_shared<ShellSettingsHooks>());
    app_.manage<TrayHost>(std::shared_ptr<TrayHost>(make_system_tray_host(app_)));
    reader_bus_ = testing::new_session_connection();
  }
  ~Tray() override {
    set_recording(false);
    g_object_unref(reader_bus_);
  }

  TrayHost& host() { return app_.state<TrayHost>(); }

  // Creates the program's icon on the main thread; whether the host said it shows right after.
  bool create_program_tray() {
    bool visible = false;
    app_.run_on_main_thread_and_wait([&] {
      auto created = create_tray(app_);
      EXPECT_TRUE(created) << created.error().text();
      visible = host().icons_visible();
    });
    return visible;
  }

  std::unique_ptr<SniWatcher> start_watcher(WatcherHosts hosts = WatcherHosts::kAlways) {
    auto watcher = SniWatcher::start(hosts);
    EXPECT_TRUE(watcher) << watcher.error().text();
    return watcher ? std::move(*watcher) : nullptr;
  }

  SniItemReader reader(const SniWatcher& watcher) {
    auto item = watcher.wait_for_item(5s);
    EXPECT_TRUE(item);
    return SniItemReader(reader_bus_, item.value_or(""));
  }

  // The menu once the host can read it: its export follows the item's by a turn of the loop.
  std::vector<std::string> menu_labels(SniItemReader& item) {
    std::vector<std::string> out;
    eventually([&] {
      auto menu = item.menu();
      if (menu) out = labels(*menu);
      return menu.has_value();
    });
    return out;
  }

  void set_recording(bool on) {
    auto& recorder = app_.state<Recorder>();
    std::lock_guard lock(recorder.lock);
    recorder.active =
        on ? std::shared_ptr<ActiveRecording>(reinterpret_cast<ActiveRecording*>(1), [](auto*) {}) : nullptr;
  }

  testing::ScopedXdgHome home_;
  LoopApp app_;
  GDBusConnection* reader_bus_ = nullptr;
};

TEST_F(Tray, WatchersHostSeesTheItemItsIconTooltipAndMenu) {
  auto watcher = start_watcher();
  ASSERT_TRUE(watcher);
  EXPECT_TRUE(create_program_tray());  // registered before create returned
  ASSERT_EQ(watcher->items(), std::vector<std::string>{"org.kde.StatusNotifierItem-" + std::to_string(getpid()) +
                                                       "-1/StatusNotifierItem"});

  auto item = reader(*watcher);
  for (auto [property, expected] : {std::pair{"Id", "kasmo-tray"},
                                    {"Title", "Kasmo"},
                                    {"Category", "ApplicationStatus"},
                                    {"Status", "Active"},
                                    {"Menu", "/MenuBar"}})
    EXPECT_EQ(item.text(property).value_or("?"), expected) << property;
  EXPECT_EQ(item.flag("ItemIsMenu").value_or(true), false);
  EXPECT_EQ(item.tooltip_title().value_or("?"), "Kasmo");
  auto pixmaps = item.pixmaps("IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(pixmaps->size(), 1u);
  EXPECT_EQ((*pixmaps)[0].width, 2);
  EXPECT_EQ((*pixmaps)[0].height, 1);
  EXPECT_EQ((*pixmaps)[0].argb, std::string("\x40\x10\x20\x30\xff\xa0\xb0\xc0", 8));  // ARGB, network order

  EXPECT_EQ(menu_labels(item), (std::vector<std::string>{"Kayda başla [Control+Shift+R]", "Kasmo'yu aç", "-", "Çık"}));
}

TEST_F(Tray, RefreshRelabelsTheMenuAndTooltipBeforeItReturns) {
  auto watcher = start_watcher();
  ASSERT_TRUE(watcher);
  create_program_tray();
  auto item = reader(*watcher);
  ASSERT_FALSE(menu_labels(item).empty());

  // From a thread other than the main one, as the settings command's callers may be.
  Settings english;
  english.lang = "en";
  ASSERT_TRUE(set_settings(app_, app_.state<SettingsState>(), english));
  EXPECT_EQ(labels(item.menu().value()),
            (std::vector<std::string>{"Start recording [Control+Shift+R]", "Open Kasmo", "-", "Quit"}));
  EXPECT_EQ(watcher->tooltip_signals(), 0);  // the tooltip did not change

  set_recording(true);
  refresh_tray(app_);
  EXPECT_EQ(labels(item.menu().value())[0], "Stop recording [Control+Shift+R]");
  EXPECT_EQ(item.tooltip_title().value_or("?"), "Kasmo \u2014 \u25CF REC");
  EXPECT_TRUE(watcher->wait_for_tooltip_signals(1, 5s));

  set_recording(false);
  refresh_tray(app_);
  EXPECT_EQ(labels(item.menu().value())[0], "Start recording [Control+Shift+R]");
  EXPECT_EQ(item.tooltip_title().value_or("?"), "Kasmo");
  EXPECT_TRUE(watcher->wait_for_tooltip_signals(2, 5s));
}

TEST_F(Tray, HostActionsReachTheHandlersOnTheMainThread) {
  auto watcher = start_watcher();
  ASSERT_TRUE(watcher);
  std::mutex mutex;
  std::vector<std::string> heard;  // what the handlers got, and whether on the main thread
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    heard.push_back(what + (app_.on_main_thread() ? "" : " (off the main thread)"));
  };
  TrayIconSpec spec;
  spec.id = "probe";
  spec.icon = app_.icon;
  spec.tooltip = "t";
  MenuItem on, off;
  on.id = "on";
  on.label = "On_1";
  off.id = "off";
  off.label = "Off";
  off.enabled = false;
  spec.menu = {on, off};
  spec.on_menu = [&](const std::string& id) { note("menu " + id); };
  spec.on_icon = [&](TrayIcon& icon, const TrayIconEvent& e) {
    note("icon " + icon.id() + (e.kind == TrayIconEvent::Kind::Click ? " click" : " other") +
         (e.button == MouseButton::Left ? " left" : " other") + (e.state == ButtonState::Up ? " up" : " down"));
  };
  TrayIconSpec same_id;
  same_id.id = spec.id;
  ASSERT_TRUE(host().create(std::move(spec)));  // from the test thread: carried out on the main one
  ASSERT_FALSE(host().create(std::move(same_id)));
  auto item = reader(*watcher);

  auto menu = item.menu();
  ASSERT_TRUE(eventually([&] { return (menu = item.menu()).has_value(); }));
  ASSERT_EQ(menu->size(), 2u);
  EXPECT_EQ((*menu)[0].label, "On__1");  // a literal underscore, not a mnemonic
  EXPECT_FALSE((*menu)[1].enabled);
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) EXPECT_TRUE(item.call(method)) << method;
  EXPECT_TRUE(item.click((*menu)[1].id));  // disabled: nothing
  EXPECT_TRUE(item.click((*menu)[0].id));
  const std::vector<std::string> expected{"icon probe click left up", "menu on"};
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return heard.size() >= expected.size();
  }));
  std::this_thread::sleep_for(100ms);  // room for anything that should not come
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, expected);
}

TEST_F(Tray, WithoutAWatcherOrADisplayNothingShows) {
  EXPECT_FALSE(create_program_tray());
  refresh_tray(app_);  // still relabels quietly
  EXPECT_FALSE(host().icons_visible());
}

TEST_F(Tray, ShowsOnlyWhileAWatcherWithAHostHoldsTheItem) {
  auto hostless = start_watcher(WatcherHosts::kNone);
  ASSERT_TRUE(hostless);
  EXPECT_FALSE(create_program_tray());
  EXPECT_EQ(hostless->items().size(), 1u);
  hostless.reset();

  for (int round = 0; round < 2; ++round) {  // a watcher that comes back gets the item again
    auto watcher = start_watcher();
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->wait_for_item(5s)) << round;
    EXPECT_TRUE(eventually([&] { return host().icons_visible(); })) << round;
    auto item = reader(*watcher);
    EXPECT_EQ(item.text("Id").value_or("?"), "kasmo-tray");
    watcher.reset();
    EXPECT_TRUE(eventually([&] { return !host().icons_visible(); })) << round;
  }
}

// A host that ends is noticed whether its watcher says so or not (the
// protocol does not ask it to): the item shows while a host that registered,
// under either kind of host name, is there.
TEST_F(Tray, ShowsOnlyWhileAHostThatRegisteredIsThere) {
  EXPECT_FALSE(create_program_tray());
  struct Case {
    const char* what;
    WatcherHosts hosts;
    std::string name;
  };
  const std::string pid = std::to_string(getpid());
  int serial = 0;
  for (const Case& c : {Case{"told", WatcherHosts::kRegistered, "org.kde.StatusNotifierHost-" + pid},
                        Case{"untold", WatcherHosts::kRegisteredUntold, "org.kde.StatusNotifierHost-" + pid},
                        Case{"untold", WatcherHosts::kRegisteredUntold, "org.freedesktop.StatusNotifierHost-" + pid}}) {
    SCOPED_TRACE(std::string(c.what) + " " + c.name);
    auto watcher = start_watcher(c.hosts);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->wait_for_item(5s));
    auto new_host = [&] {
      auto made = SniHostName::start(c.name + "-" + std::to_string(++serial));
      EXPECT_TRUE(made) << made.error().text();
      return made ? std::move(*made) : nullptr;
    };
    EXPECT_FALSE(host().icons_visible());
    auto first = new_host(), second = new_host();
    EXPECT_TRUE(eventually([&] { return host().icons_visible(); }));
    first.reset();  // the other one stays
    EXPECT_TRUE(eventually([&] { return watcher->hosts().size() == 1; }));
    std::this_thread::sleep_for(200ms);  // room for a wrong move
    EXPECT_TRUE(host().icons_visible());
    second.reset();
    EXPECT_TRUE(eventually([&] { return !host().icons_visible(); }));
    auto third = new_host();  // a host that comes later shows the item again
    EXPECT_TRUE(eventually([&] { return host().icons_visible(); }));
    third.reset();
    EXPECT_TRUE(eventually([&] { return !host().icons_visible(); }));
  }
}

// A panel may start after the program, quit or crash, and start again: a
// watch hears each time the icon comes into sight or goes out of it, once,
// on the main thread.
TEST_F(Tray, AWatchHearsTheIconComeAndGoWithTheWatcher) {
  struct Heard {
    std::mutex mutex;
    std::vector<std::string> changes;
  };
  auto heard = std::make_shared<Heard>();  // the host keeps the watch for its life
  auto changes = [&] {
    std::lock_guard lock(heard->mutex);
    return heard->changes;
  };
  app_.run_on_main_thread_and_wait([&] {
    host().watch_icons([heard, &app = app_](bool visible) {
      std::lock_guard lock(heard->mutex);
      heard->changes.push_back(std::string(visible ? "shown" : "gone") +
                               (app.on_main_thread() ? "" : " (off the main thread)"));
    });
  });
  EXPECT_FALSE(create_program_tray());
  std::vector<std::string> expected;
  for (int round = 0; round < 2; ++round) {
    auto watcher = start_watcher();
    ASSERT_TRUE(watcher);
    expected.push_back("shown");
    EXPECT_TRUE(eventually([&] { return changes() == expected; })) << round;
    watcher.reset();
    expected.push_back("gone");
    EXPECT_TRUE(eventually([&] { return changes() == expected; })) << round;
  }
  std::this_thread::sleep_for(100ms);  // room for anything that should not come
  EXPECT_EQ(changes(), expected);
}

}  // namespace
}  // namespace kasmo
