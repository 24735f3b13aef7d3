#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/shell.hpp"
#include "recorder/recorder.hpp"
#include "settings/settings.hpp"
#include "support/desktop_doubles.hpp"
#include "support/fake_window.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

using Requests = std::vector<std::string>;

// The shared state and the desktop services that start-up gives the shell.
void prepare(testing::HeadlessApp& app, std::shared_ptr<testing::FakeTrayHost> tray,
             std::shared_ptr<testing::FakeGlobalShortcuts> shortcuts) {
  app.manage(std::make_shared<Recorder>());
  app.manage(std::make_shared<SettingsState>());
  app.manage<TrayHost>(std::move(tray));
  app.manage<GlobalShortcuts>(std::move(shortcuts));
}

class Shell : public ::testing::Test {
 protected:
  Shell() {
    prepare(app_, tray_, shortcuts_);
    app_.add_window(window_);
    set_workspace_id("");
  }

  void write_settings(const std::string& bytes) {
    std::filesystem::create_directories(home_.config_dir());
    std::ofstream(home_.config_dir() / "settings.json", std::ios::binary) << bytes;
  }

  std::shared_ptr<testing::FakeTrayHost> tray_ = std::make_shared<testing::FakeTrayHost>();
  std::shared_ptr<testing::FakeGlobalShortcuts> shortcuts_ = std::make_shared<testing::FakeGlobalShortcuts>();
  testing::ScopedXdgHome home_;
  testing::HeadlessApp app_;
  std::shared_ptr<testing::FakeWindow> window_ = std::make_shared<testing::FakeWindow>("main");
};

TEST_F(Shell, SetupLoadsTheFileIntoStateAndWorkspace) {
  write_settings(R"({"closeToTray":false,"workspaceId":"ws-2","lang":"en"})");
  ASSERT_TRUE(setup_app_with_arguments(app_, {"kasmo"}).has_value());
  Settings s = app_.state<SettingsState>().get();
  EXPECT_FALSE(s.close_to_tray);
  EXPECT_EQ(s.lang, "en");
  EXPECT_TRUE(s.capture_system);  // absent: default
  EXPECT_EQ(current_workspace_id(), "ws-2");
  EXPECT_TRUE(window_->requests().empty());
}

TEST_F(Shell, SetupFallsBackToDefaultsSilently) {
  for (const char* bytes : {"", "   ", "{\"lang\":\"en\"}x", "\xEF\xBB\xBF{}", "{\"lang\":\"\xff\"}"}) {
    Settings stale;
    stale.lang = "stale";
    app_.state<SettingsState>().replace(stale);
    write_settings(bytes);
    ASSERT_TRUE(setup_app_with_arguments(app_, {"kasmo"}).has_value());
    EXPECT_EQ(app_.state<SettingsState>().get(), Settings{}) << bytes;
  }
  std::filesystem::remove(home_.config_dir() / "settings.json");
  ASSERT_TRUE(setup_app_with_arguments(app_, {"kasmo"}).has_value());
  EXPECT_EQ(app_.state<SettingsState>().get(), Settings{});
  EXPECT_EQ(current_workspace_id(), "");
}

TEST_F(Shell, MinimizedArgumentHidesTheWindowOnce) {
  struct Case {
    std::vector<std::string> args;
    Requests expected;
  };
  const Case cases[] = {
      {{"kasmo", "--minimized"}, {"hide"}}, {{"kasmo", "--minimized", "--minimized"}, {"hide"}},
      {{"kasmo", "--Minimized"}, {}},       {{"kasmo", "--minimized=1"}, {}},
      {{"kasmo", " --minimized"}, {}},      {{"kasmo"}, {}},
  };
  for (const auto& c : cases) {
    auto window = std::make_shared<testing::FakeWindow>("main");
    testing::HeadlessApp app;
    prepare(app, std::make_shared<testing::FakeTrayHost>(), std::make_shared<testing::FakeGlobalShortcuts>());
    app.add_window(window);
    ASSERT_TRUE(setup_app_with_arguments(app, c.args).has_value());
    EXPECT_EQ(window->requests(), c.expected) << c.args.back();
  }
}

TEST_F(Shell, CloseHidesWhileCloseToTrayIsOnOrARecordingIsActive) {
  struct Case {
    bool close_to_tray;
    bool recording;
    bool prevented;
  };
  const Case cases[] = {{true, false, true}, {true, true, true}, {false, true, true}, {false, false, false}};
  for (const auto& c : cases) {
    auto window = std::make_shared<testing::FakeWindow>("main");
    Settings settings;
    settings.close_to_tray = c.close_to_tray;
    app_.state<SettingsState>().replace(settings);
    {
      auto& recorder = app_.state<Recorder>();
      std::lock_guard lock(recorder.lock);
      recorder.active =
          c.recording ? std::shared_ptr<ActiveRecording>(reinterpret_cast<ActiveRecording*>(1), [](auto*) {}) : nullptr;
    }
    WindowEvent close(WindowEvent::Kind::CloseRequested);
    on_window_event(app_, *window, close);
    EXPECT_EQ(close.close_prevented(), c.prevented);
    EXPECT_EQ(window->requests(), c.prevented ? Requests{"hide"} : Requests{});

    WindowEvent other(WindowEvent::Kind::Other);
    on_window_event(app_, *window, other);
    EXPECT_FALSE(other.close_prevented());
  }
}

TEST_F(Shell, ShowMainWindowSendsShowRestoreFocusOnTheMainThread) {
  app_.run_on_main_thread_and_wait([&] { show_main_window(app_); });
  std::thread other([&] { show_main_window(app_); });
  other.join();
  app_.run_on_main_thread_and_wait([] {});  // let the queued requests run
  EXPECT_EQ(window_->requests(), (Requests{"show", "unminimize", "set_focus", "show", "unminimize", "set_focus"}));

  testing::HeadlessApp no_window;
  show_main_window(no_window);  // nothing to show: nothing happens
}

}  // namespace
}  // namespace kasmo
