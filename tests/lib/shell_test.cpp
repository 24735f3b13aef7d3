/*
 * Tests the shell that start-up wraps around a headless app: it loads settings.json into shared
 * state, handles the --minimized argument, turns window closes into hides, and builds the tray
 * icon with its labels, tooltip, pointer and menu handling. It also covers how the shell reacts
 * when the tray appears late or goes away, and the global shortcut. Each test calls the shell's
 * free functions against a fake window, tray host and shortcut service, then compares the requests
 * the fake window recorded or the state the app manages. Requests made off the main thread are
 * queued, so tests flush them with an empty run_on_main_thread_and_wait before comparing.
 */
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/shell.hpp"
#include "recorder/recorder.hpp"
#include "settings/settings.hpp"
#include "support/call.hpp"
#include "support/desktop_doubles.hpp"
#include "support/fake_window.hpp"
#include "support/headless_app.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

using Requests = std::vector<std::string>;

// The shared state and the desktop services that start-up gives the shell.
void prepare(testing::HeadlessApp& app, std::shared_ptr<testing::FakeTrayHost> tray,
             std::shared_ptr<testing::FakeGlobalShortcuts> shortcuts) {
  // Recorder and SettingsState are managed under their own types. The fakes are managed under the
  // interface types TrayHost and GlobalShortcuts, so the shell finds them through those interfaces
  // while the test keeps a handle to the fake.
  app.manage(std::make_shared<Recorder>());
  app.manage(std::make_shared<SettingsState>());
  app.manage<TrayHost>(std::move(tray));
  app.manage<GlobalShortcuts>(std::move(shortcuts));
}

// Each test gets an app with one window named "main". The fake tray and shortcuts are shared with
// the fixture, so a test can inspect what the shell asked of them.
class Shell : public ::testing::Test {
 protected:
  Shell() {
    prepare(app_, tray_, shortcuts_);
    app_.add_window(window_);
    // The workspace id is read through a free function rather than the app, so it is cleared here;
    // otherwise an id loaded by an earlier test would still show in the next one.
    set_workspace_id("");
  }

  // The bytes are written unchanged in binary mode, so malformed, blank and byte-order-mark inputs
  // reach the loader exactly as given. The config folder may not exist yet in a fresh home.
  void write_settings(const std::string& bytes) {
    std::filesystem::create_directories(home_.config_dir());
    std::ofstream(home_.config_dir() / "settings.json", std::ios::binary) << bytes;
  }

  std::shared_ptr<testing::FakeTrayHost> tray_ = std::make_shared<testing::FakeTrayHost>();
  std::shared_ptr<testing::FakeGlobalShortcuts> shortcuts_ = std::make_shared<testing::FakeGlobalShortcuts>();
  // home_ is declared before app_, so the temporary home is built first and destroyed last, around
  // the app's whole lifetime.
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
  // An ordinary start with a settings file asks nothing of the window.
  EXPECT_TRUE(window_->requests().empty());
}

// Each input here is one the loader must reject without failing setup: empty, blank, an object
// followed by extra text, an object after a byte-order mark, and a string holding a lone 0xFF
// byte.
TEST_F(Shell, SetupFallsBackToDefaultsSilently) {
  for (const char* bytes : {"", "   ", "{\"lang\":\"en\"}x", "\xEF\xBB\xBF{}", "{\"lang\":\"\xff\"}"}) {
    Settings stale;
    stale.lang = "stale";
    // A non-default lang is put in first, so the check below proves a rejected file replaces the
    // state with defaults rather than leaving the old value.
    app_.state<SettingsState>().replace(stale);
    write_settings(bytes);
    ASSERT_TRUE(setup_app_with_arguments(app_, {"kasmo"}).has_value());
    EXPECT_EQ(app_.state<SettingsState>().get(), Settings{}) << bytes;
  }
  // With no file at all, setup also yields defaults and an empty workspace id.
  std::filesystem::remove(home_.config_dir() / "settings.json");
  ASSERT_TRUE(setup_app_with_arguments(app_, {"kasmo"}).has_value());
  EXPECT_EQ(app_.state<SettingsState>().get(), Settings{});
  EXPECT_EQ(current_workspace_id(), "");
}

// Only the exact argument "--minimized" counts. A different case, an "=1" suffix or a leading
// space turns it off, and giving it twice still sends a single hide.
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
    // Each case builds its own app and window, so no request from an earlier case can appear in
    // this one.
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
  // Each row is close_to_tray, recording and the expected prevented flag. Only the row with both
  // off lets the close go through, and then nothing is asked of the window.
  const Case cases[] = {{true, false, true}, {true, true, true}, {false, true, true}, {false, false, false}};
  for (const auto& c : cases) {
    auto window = std::make_shared<testing::FakeWindow>("main");
    Settings settings;
    settings.close_to_tray = c.close_to_tray;
    app_.state<SettingsState>().replace(settings);
    {
      // The active recording is set under the recorder's lock. Any non-null pointer marks a
      // recording, and the deleter does nothing, so clearing the pointer frees nothing.
      auto& recorder = app_.state<Recorder>();
      std::lock_guard lock(recorder.lock);
      recorder.active =
          c.recording ? std::shared_ptr<ActiveRecording>(reinterpret_cast<ActiveRecording*>(1), [](auto*) {}) : nullptr;
    }
    WindowEvent close(WindowEvent::Kind::CloseRequested);
    on_window_event(app_, *window, close);
    EXPECT_EQ(close.close_prevented(), c.prevented);
    EXPECT_EQ(window->requests(), c.prevented ? Requests{"hide"} : Requests{});

    // An event of any kind other than CloseRequested is never prevented.
    WindowEvent other(WindowEvent::Kind::Other);
    on_window_event(app_, *window, other);
    EXPECT_FALSE(other.close_prevented());
  }
}

TEST_F(Shell, ShowMainWindowSendsShowRestoreFocusOnTheMainThread) {
  // The call on the main thread and the call from another thread must each produce show,
  // unminimize and set_focus, in that order.
  app_.run_on_main_thread_and_wait([&] { show_main_window(app_); });
  std::thread other([&] { show_main_window(app_); });
  other.join();
  // The call from the other thread only queued its requests, so this empty task runs them before
  // the check.
  app_.run_on_main_thread_and_wait([] {});  // let the queued requests run
  EXPECT_EQ(window_->requests(), (Requests{"show", "unminimize", "set_focus", "show", "unminimize", "set_focus"}));

  testing::HeadlessApp no_window;
  // With no "main" window, the call must return without doing anything.
  show_main_window(no_window);  // nothing to show: nothing happens
}

// In both label lists, "-" is the separator, whose menu id is empty.
const std::vector<std::string> kTurkish = {"Kayda başla", "Kasmo'yu aç", "-", "Çık"};
const std::vector<std::string> kEnglish = {"Start recording", "Open Kasmo", "-", "Quit"};
constexpr const char* kRecordingTip = "Kasmo \u2014 \u25CF REC";

// Puts a stand-in recording in the recorder, or takes it out.
void pretend_recording(testing::HeadlessApp& app, bool on) {
  auto& recorder = app.state<Recorder>();
  std::lock_guard lock(recorder.lock);
  // Same locked, no-op-deleter pointer as in the close test; passing false clears it.
  recorder.active =
      on ? std::shared_ptr<ActiveRecording>(reinterpret_cast<ActiveRecording*>(1), [](auto*) {}) : nullptr;
}

TEST_F(Shell, TheTrayMenuSpeaksEnglishOnlyForEnAndFollowsTheRecorder) {
  // Only the exact "en" gives English. Empty, "tr", upper-case "EN" and "de" all fall back to
  // Turkish.
  const std::pair<const char*, const std::vector<std::string>*> cases[] = {
      {"", &kTurkish}, {"tr", &kTurkish}, {"en", &kEnglish}, {"EN", &kTurkish}, {"de", &kTurkish}};
  for (const auto& [lang, labels] : cases) {
    SCOPED_TRACE(lang);
    auto tray = std::make_shared<testing::FakeTrayHost>();
    testing::HeadlessApp app;
    prepare(app, tray, std::make_shared<testing::FakeGlobalShortcuts>());
    // The lang is spliced straight into the JSON text, which works only because none of these
    // values contain a quote or a backslash.
    write_settings(std::string(R"({"lang":")") + lang + "\"}");
    ASSERT_TRUE(setup_app_with_arguments(app, {"kasmo"}).has_value());
    auto icon = tray->fake("kasmo-tray");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->labels(), *labels);
    EXPECT_EQ(icon->tooltip(), "Kasmo");
    // A left click must not open the menu; left clicks bring the window up instead, as the pointer
    // test below shows.
    EXPECT_FALSE(icon->spec().menu_on_left_click);
    std::vector<std::string> ids, accelerators;
    for (const auto& item : icon->spec().menu) {
      ids.push_back(item.id);
      accelerators.push_back(item.accelerator);
      EXPECT_TRUE(item.enabled);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"toggle", "open", "", "quit"}));
    // Only the toggle item carries an accelerator, and every item is enabled.
    EXPECT_EQ(accelerators, (std::vector<std::string>{"CmdOrCtrl+Shift+R", "", "", ""}));
    EXPECT_EQ(icon->spec().icon.width, 1u);

    pretend_recording(app, true);
    // refresh_tray is called explicitly after each change of the recorder. Recording swaps only
    // the first label and the tooltip; stopping restores both.
    refresh_tray(app);
    EXPECT_EQ(icon->labels()[0], labels == &kEnglish ? "Stop recording" : "Kaydı bitir");
    EXPECT_EQ(icon->tooltip(), kRecordingTip);
    pretend_recording(app, false);
    refresh_tray(app);
    EXPECT_EQ(icon->labels(), *labels);
    EXPECT_EQ(icon->tooltip(), "Kasmo");
  }
}

TEST_F(Shell, SavingTheSettingsRelabelsTheTrayAtOnce) {
  // With ShellSettingsHooks managed, saving settings through the set_settings command relabels the
  // tray at once, with no refresh_tray call. The relabel also reflects that a recording is active.
  app_.manage<SettingsHooks>(std::make_shared<ShellSettingsHooks>());
  ASSERT_TRUE(setup_app_with_arguments(app_, {"kasmo"}).has_value());
  pretend_recording(app_, true);
  auto saved = testing::call_command(app_, "set_settings", R"({"settings":{"lang":"en"}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  auto icon = tray_->fake("kasmo-tray");
  EXPECT_EQ(icon->labels(), (std::vector<std::string>{"Stop recording", "Open Kasmo", "-", "Quit"}));
  EXPECT_EQ(icon->tooltip(), kRecordingTip);
  pretend_recording(app_, false);
}

TEST_F(Shell, OnlyTheReleaseOfTheLeftButtonShowsTheWindow) {
  using E = TrayIconEvent;
  struct Case {
    E event;
    bool shows;
  };
  // Only a single Click with the left button released shows the window. A press, other buttons,
  // double clicks, and enter, move and leave events do nothing.
  const Case cases[] = {
      {{E::Kind::Click, MouseButton::Left, ButtonState::Up}, true},
      {{E::Kind::Click, MouseButton::Left, ButtonState::Down}, false},
      {{E::Kind::Click, MouseButton::Right, ButtonState::Up}, false},
      {{E::Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{E::Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{E::Kind::Enter}, false},
      {{E::Kind::Move}, false},
      {{E::Kind::Leave}, false},
  };
  ASSERT_TRUE(setup_app_with_arguments(app_, {"kasmo"}).has_value());
  auto icon = tray_->fake("kasmo-tray");
  for (const auto& c : cases) {
    auto before = window_->requests().size();
    // The event is delivered on the main thread, and the second empty task flushes the requests it
    // queued.
    app_.run_on_main_thread_and_wait([&] { icon->pointer(c.event); });
    app_.run_on_main_thread_and_wait([] {});
    // The count is measured from the size before the event, so the cases can share one window.
    // Showing is always exactly three requests.
    EXPECT_EQ(window_->requests().size() - before, c.shows ? 3u : 0u);
  }
}

TEST_F(Shell, MenuOpenShowsQuitExitsWithZeroOtherIdsDoNothing) {
  ASSERT_TRUE(setup_app_with_arguments(app_, {"kasmo"}).has_value());
  auto icon = tray_->fake("kasmo-tray");
  app_.run_on_main_thread_and_wait([&] {
    icon->choose("open");
    // Menu ids are matched exactly, so "Open" and the empty id are ignored and only one show
    // sequence results.
    icon->choose("Open");
    icon->choose("");
  });
  app_.run_on_main_thread_and_wait([] {});
  EXPECT_EQ(window_->requests(), (Requests{"show", "unminimize", "set_focus"}));
  // An empty exit code means no exit was requested yet; quit then sets it to 0.
  EXPECT_FALSE(app_.exit_code());
  app_.run_on_main_thread_and_wait([&] { icon->choose("quit"); });
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(Shell, WithoutATrayTheWindowIsMinimizedInsteadOfHidden) {
  // With no visible tray, the hidden start and the close both minimize instead of hiding. The
  // close is still prevented, which gives the two minimize requests.
  tray_->visible = false;
  ASSERT_TRUE(setup_app_with_arguments(app_, {"kasmo", "--minimized"}).has_value());
  WindowEvent close(WindowEvent::Kind::CloseRequested);
  on_window_event(app_, *window_, close);
  EXPECT_TRUE(close.close_prevented());
  EXPECT_EQ(window_->requests(), (Requests{"minimize", "minimize"}));
}

// At login the program may start before the panel: the window waits
// minimized, and goes into the tray once one shows the icon.
TEST_F(Shell, ATrayThatAppearsSoonAfterAHiddenStartTakesTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool user_brings_it_up;  // through the task bar, before the tray comes
    Requests requests;
  };
  const Case cases[] = {
      {"still minimized", {"kasmo", "--minimized"}, false, {"minimize", "hide"}},
      {"brought up by the user", {"kasmo", "--minimized"}, true, {"minimize"}},
      {"an ordinary start", {"kasmo"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tray = std::make_shared<testing::FakeTrayHost>();
    tray->visible = false;
    testing::HeadlessApp app;
    prepare(app, tray, std::make_shared<testing::FakeGlobalShortcuts>());
    auto window = std::make_shared<testing::FakeWindow>("main");
    app.add_window(window);
    ASSERT_TRUE(setup_app_with_arguments(app, c.args).has_value());
    // The fake clears its minimized flag here, as if the user had restored the window through the
    // task bar before the tray came.
    if (c.user_brings_it_up) window->minimized = false;
    // When the tray shows its icons, the window is hidden only if it is still minimized from a
    // hidden start. An ordinary start gets no request at all.
    tray->show_icons();
    EXPECT_EQ(window->requests(), c.requests);
  }
}

// A panel that quits or crashes takes the icon with it: a window hidden in
// its tray is minimized instead, so that the task bar can bring it up, and a
// shown one stays. A tray that shows the icon again leaves the window where
// it is; the next close hides it into that tray.
TEST_F(Shell, AWindowHiddenInATrayThatGoesIsMinimizedAndStaysSoWhenItComesBack) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool tray_at_start;  // else one shows the icon just after the start
    bool closed;         // closed to the tray before the tray goes
    Requests requests;   // up to the close after the tray came back
  };
  // In the "taken by a late tray" row, the requests are: minimize at the hidden start, hide when
  // the tray comes, minimize when it goes, nothing when it returns, then show and hide at the
  // close. The "shown" row gets only the final hide.
  const Case cases[] = {
      {"closed to the tray", {"kasmo"}, true, true, {"hide", "minimize", "show", "hide"}},
      {"a hidden start", {"kasmo", "--minimized"}, true, false, {"hide", "minimize", "show", "hide"}},
      {"taken by a late tray",
       {"kasmo", "--minimized"},
       false,
       false,
       {"minimize", "hide", "minimize", "show", "hide"}},
      {"shown", {"kasmo"}, true, false, {"hide"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tray = std::make_shared<testing::FakeTrayHost>();
    tray->visible = c.tray_at_start;
    testing::HeadlessApp app;
    prepare(app, tray, std::make_shared<testing::FakeGlobalShortcuts>());
    auto window = std::make_shared<testing::FakeWindow>("main");
    app.add_window(window);
    ASSERT_TRUE(setup_app_with_arguments(app, c.args).has_value());
    tray->show_icons();
    auto close = [&] {
      WindowEvent event(WindowEvent::Kind::CloseRequested);
      on_window_event(app, *window, event);
      EXPECT_TRUE(event.close_prevented());
    };
    if (c.closed) close();
    // The state before the tray goes decides the expectation: the window ends minimized exactly
    // when it was hidden in the tray.
    const bool was_hidden = window->is_hidden();

    tray->hide_icons();
    EXPECT_FALSE(window->is_hidden());
    EXPECT_EQ(window->is_minimized(), was_hidden);
    // This snapshot lets the next check prove that the tray's return adds no request.
    const auto when_gone = window->requests();
    tray->show_icons();
    EXPECT_EQ(window->requests(), when_gone) << "a tray that comes back leaves the window be";
    close();
    EXPECT_EQ(window->requests(), c.requests);
    EXPECT_TRUE(window->is_hidden());
  }
}

TEST_F(Shell, TheShortcutFollowsTheSettingAndAFailedRegistrationIsTriedAgain) {
  auto registered = [&] { return shortcuts_->is_registered(*parse_shortcut("CmdOrCtrl+Shift+R")); };
  struct Step {
    bool enabled;
    std::string refuse;
    bool registered;
    int registrations;
    std::string line;
  };
  // Each step is the enabled setting, the fake's refusal text, and the expected registered state,
  // cumulative registration count and stderr line. A registration is attempted only when the
  // shortcut is enabled and not yet registered. A refused attempt still counts, and the next
  // enable tries again.
  const Step steps[] = {
      {false, "", false, 0, ""},  // off and not registered: nothing
      {true, "", true, 1, ""},
      {true, "", true, 1, ""},  // on and registered: no second registration
      {false, "", false, 1, ""},
      {true, "the key combination is taken", false, 2, "[shortcut] kaydedilemedi: the key combination is taken\n"},
      {true, "", true, 3, ""},  // a later save tries again
  };
  for (const auto& s : steps) {
    // A non-empty refuse text makes the fake's registration fail with that text as the reason.
    shortcuts_->refuse = s.refuse;
    ::testing::internal::CaptureStderr();
    set_shortcut_enabled(app_, s.enabled);
    // A failed registration writes one line to stderr: the "[shortcut]" prefix, a fixed Turkish
    // phrase, then the refusal reason.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), s.line);
    EXPECT_EQ(registered(), s.registered);
    EXPECT_EQ(shortcuts_->registrations, s.registrations);
  }
}

// The tray and the shortcut with a recorder that records from scripted devices.
class ShellRecording : public Shell {
 protected:
  // Records from one scripted device, "Mic", with a constant signal of 0.25. ShellRecorderHooks is
  // managed before setup so the shell can react to recorder events. EXPECT is used rather than
  // ASSERT because gtest's fatal assertions cannot be used in a constructor.
  ShellRecording() {
    testing::ScriptedDevice mic;
    mic.name = "Mic";
    mic.signal = testing::constant(0.25);
    host_ =
        std::make_shared<testing::ScriptedAudioHost>(std::vector<testing::ScriptedDevice>{mic}, "Mic", std::nullopt);
    app_.manage<AudioHost>(host_);
    app_.manage<RecorderHooks>(std::make_shared<ShellRecorderHooks>());
    EXPECT_TRUE(setup_app_with_arguments(app_, {"kasmo"}).has_value());
    icon_ = tray_->fake("kasmo-tray");
  }
  ~ShellRecording() override {
    // Stops any recording still running, so it does not outlive the test; the result of stop is
    // ignored.
    if (app_.state<Recorder>().has_active()) (void)app_.state<Recorder>().stop();
  }

  int count(const std::string& event) {
    int n = 0;
    // Counts every event with this name that the app has emitted since it was created, not only
    // those since the last check.
    for (const auto& e : app_.events()) n += e.name == event;
    return n;
  }
  // Waits until the tray shows `label` first and `tooltip` (the refresh comes
  // after the event, and sets the menu before the tooltip).
  bool tray_says(const std::string& label, const std::string& tooltip) {
    // Polls up to 500 times at 10 ms intervals, about five seconds, before giving up.
    for (int i = 0; i < 500; ++i) {
      if (icon_->labels()[0] == label && icon_->tooltip() == tooltip) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::shared_ptr<testing::ScriptedAudioHost> host_;
  std::shared_ptr<testing::FakeTrayIcon> icon_;
};

TEST_F(ShellRecording, TrayAndShortcutToggleQuitStopsTheRecordingFirst) {
  app_.run_on_main_thread_and_wait([&] { icon_->choose("toggle"); });
  // The toggle item starts a recording; the shortcut press then stops it.
  ASSERT_TRUE(tray_says("Kaydı bitir", kRecordingTip));
  EXPECT_EQ(count("recording-started"), 1);

  app_.run_on_main_thread_and_wait([&] { on_shortcut(app_, "Control+Shift+R", {ShortcutState::Pressed}); });
  ASSERT_TRUE(tray_says("Kayda başla", "Kasmo"));
  EXPECT_EQ(count("recording-stopped"), 1);

  app_.run_on_main_thread_and_wait([&] { on_shortcut(app_, "Control+Shift+R", {ShortcutState::Released}); });
  // A Released state must do nothing; only the following Pressed starts the second recording.
  app_.run_on_main_thread_and_wait([&] { on_shortcut(app_, "Control+Shift+R", {ShortcutState::Pressed}); });
  ASSERT_TRUE(tray_says("Kaydı bitir", kRecordingTip));
  EXPECT_EQ(count("recording-started"), 2);  // the release did nothing
  // The path is taken now because the active recording is gone after quit.
  const auto path = app_.state<Recorder>().active->path;
  // Delivers 48000 frames from "Mic", then waits so the recorder can write them before quit.
  host_->deliver("Mic", 48000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  app_.run_on_main_thread_and_wait([&] { icon_->choose("quit"); });
  // Quit stops the active recording before exiting with 0, but emits no recording-stopped event
  // and leaves the tray labels as they were.
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_FALSE(app_.state<Recorder>().has_active());
  EXPECT_EQ(count("recording-stopped"), 1) << "quit sends no event";
  EXPECT_EQ(icon_->labels()[0], "Kaydı bitir") << "nor refreshes the tray";
  // The file is complete: its header counts every sample in it.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A canonical WAV header is 44 bytes, with the data chunk's size as a 32-bit value at offset 40.
  // That size must equal everything after the header.
  ASSERT_GT(bytes.size(), 44u);
  std::uint32_t data_size = 0;
  std::memcpy(&data_size, bytes.data() + 40, 4);
  EXPECT_EQ(data_size, bytes.size() - 44);
}

}  // namespace
}  // namespace kasmo
