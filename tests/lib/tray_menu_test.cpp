// The program's tray logic over a notification area that records what it is
// asked: the menu's language and state, the tooltip, and which pointer events
// and menu choices do something.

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

using Strings = std::vector<std::string>;

// Builds the same managed state as the shell tests, but never calls setup and never writes a
// settings file. The icon comes straight from create_tray, so the settings start at their
// defaults.
class TrayMenu : public ::testing::Test {
 protected:
  TrayMenu() {
    app_.manage(std::make_shared<Recorder>());
    app_.manage(std::make_shared<SettingsState>());
    app_.manage<TrayHost>(tray_);
    app_.add_window(window_);
  }
  // Clears the recording pointer before the app is torn down.
  ~TrayMenu() override { set_recording(false); }

  std::shared_ptr<testing::FakeTrayIcon> created_icon() {
    // These are EXPECTs because the helper returns a value; callers ASSERT on the returned icon.
    EXPECT_TRUE(create_tray(app_));
    auto icon = tray_->fake("kasmo-tray");
    EXPECT_TRUE(icon);
    return icon;
  }

  void set_recording(bool on) {
    auto& recorder = app_.state<Recorder>();
    std::lock_guard lock(recorder.lock);
    // The pointer's deleter does nothing, so switching the recording off frees nothing.
    recorder.active =
        on ? std::shared_ptr<ActiveRecording>(reinterpret_cast<ActiveRecording*>(1), [](auto*) {}) : nullptr;
  }

  // The window's requests once the main thread has carried them out.
  Strings window_requests() {
    // The empty task runs any requests still queued for the main thread before they are read.
    app_.run_on_main_thread_and_wait([] {});
    return window_->requests();
  }

  testing::ScopedXdgHome home_;
  testing::HeadlessApp app_;
  std::shared_ptr<testing::FakeTrayHost> tray_ = std::make_shared<testing::FakeTrayHost>();
  std::shared_ptr<testing::FakeWindow> window_ = std::make_shared<testing::FakeWindow>("main");
};

TEST_F(TrayMenu, LabelsAndTooltipFollowTheLanguageAndTheRecorder) {
  const Strings turkish_idle{"Kayda başla", "Kasmo'ı aç", "-", "Çık"};
  const Strings turkish_recording{"Kaydı bitir", "Kasmo'ı aç", "-", "Çık"};
  const Strings english_idle{"Start recording", "Open Kasmo", "-", "Quit"};
  const Strings english_recording{"Stop recording", "Open Kasmo", "-", "Quit"};
  struct Case {
    std::string lang;
    bool recording;
    const Strings& labels;
  };
  const Case cases[] = {
      {"en", false, english_idle},     {"en", true, english_recording}, {"", false, turkish_idle},
      {"tr", true, turkish_recording}, {"EN", false, turkish_idle},     {"de", true, turkish_recording},
  };
  // Unlike the shell test, one icon is driven through every case: the settings are replaced and
  // refresh_tray is called each time. Before any refresh, default settings give Turkish labels,
  // the idle tooltip, and no menu on left click.
  auto icon = created_icon();
  ASSERT_TRUE(icon);
  const TrayIconSpec first = icon->spec();
  EXPECT_EQ(first.tooltip, "Kasmo");
  EXPECT_FALSE(first.menu_on_left_click);
  EXPECT_EQ(icon->labels(), turkish_idle);
  for (const auto& c : cases) {
    Settings settings;
    settings.lang = c.lang;
    app_.state<SettingsState>().replace(settings);
    set_recording(c.recording);
    refresh_tray(app_);
    const TrayIconSpec spec = icon->spec();
    EXPECT_EQ(icon->labels(), c.labels) << c.lang << " " << c.recording;
    EXPECT_EQ(spec.tooltip, c.recording ? "Kasmo \u2014 \u25CF REC" : "Kasmo") << c.lang << " " << c.recording;
    Strings ids, accelerators;
    for (const auto& item : spec.menu) {
      ids.push_back(item.id);
      accelerators.push_back(item.accelerator);
      EXPECT_TRUE(item.enabled);
    }
    EXPECT_EQ(ids, (Strings{"toggle", "open", "", "quit"}));
    EXPECT_EQ(accelerators, (Strings{"CmdOrCtrl+Shift+R", "", "", ""}));
  }
}

TEST_F(TrayMenu, OnlyTheLeftButtonsReleaseOrOpenBringsTheWindowUp) {
  using Kind = TrayIconEvent::Kind;
  const Strings shown{"show", "unminimize", "set_focus"};
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  // Enter, Move and Leave carry a left released button here and still show nothing, so the event
  // kind is checked as well as the button.
  const Case cases[] = {
      {{Kind::Click, MouseButton::Left, ButtonState::Up}, true},
      {{Kind::Click, MouseButton::Left, ButtonState::Down}, false},
      {{Kind::Click, MouseButton::Right, ButtonState::Up}, false},
      {{Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{Kind::Enter, MouseButton::Left, ButtonState::Up}, false},
      {{Kind::Move, MouseButton::Left, ButtonState::Up}, false},
      {{Kind::Leave, MouseButton::Left, ButtonState::Up}, false},
  };
  auto icon = created_icon();
  ASSERT_TRUE(icon);
  Strings expected;
  int i = 0;
  // The expected list grows only on showing cases and is compared after every event, so a stray
  // request from any case also fails every later one.
  for (const auto& c : cases) {
    icon->pointer(c.event);
    if (c.shows) expected.insert(expected.end(), shown.begin(), shown.end());
    EXPECT_EQ(window_requests(), expected) << "case " << i++;
  }
  icon->choose("open");
  expected.insert(expected.end(), shown.begin(), shown.end());
  EXPECT_EQ(window_requests(), expected);
  icon->choose("Open");  // ids are compared exactly
  icon->choose("");
  EXPECT_EQ(window_requests(), expected);
  // Neither an unmatched id nor the empty id requests an exit.
  EXPECT_FALSE(app_.exit_code());
}

// With no recording active, quit exits with 0 and emits no event.
TEST_F(TrayMenu, QuitWithoutARecordingExitsWithZero) {
  auto icon = created_icon();
  ASSERT_TRUE(icon);
  icon->choose("quit");
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace kasmo
