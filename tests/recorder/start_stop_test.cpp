/*
 * Integration tests for starting and stopping recordings in a headless app. A scripted audio host
 * stands in for devices, alongside a manual clock, counting tray hooks and a keep-awake recorder.
 * start_recording_blocking opens the sources and announces recording-started. The host then
 * delivers samples, and stop_and_notify writes the WAV into the recordings folder, announces
 * recording-stopped and refreshes the hooks. Further cases cover failed starts that must leave no
 * state, events or files; concurrent starts within one app and across two apps sharing a folder;
 * naming with a counter; reserving a file by name; and the toggle task.
 */
#include <algorithm>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "recorder/commands.hpp"
#include "recorder/control.hpp"
#include "recorder/pending.hpp"
#include "recorder/recordings_dir.hpp"
#include "settings/settings.hpp"
#include "support/call.hpp"
#include "support/headless_app.hpp"
#include "support/recorder_doubles.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAudioHost;
using testing::ScriptedDevice;

// A microphone with a constant signal and a render device with a sine, named to match the Mic and
// Speakers defaults that the fixture gives the host.
std::vector<ScriptedDevice> usual_devices() {
  ScriptedDevice mic, speakers;
  mic.name = "Mic";
  mic.format = {48000, 1, SampleFormat::F32};
  mic.signal = testing::constant(0.5);
  speakers.name = "Speakers";
  speakers.flow = DataFlow::Render;
  speakers.format = {44100, 2, SampleFormat::I16};
  speakers.signal = testing::sine(440, 44100, 0.25);
  return {mic, speakers};
}

// Every other field keeps its default, since set() replaces the whole settings value.
Settings settings_with(bool capture_system, bool auto_upload) {
  Settings s;
  s.capture_system = capture_system;
  s.auto_upload = auto_upload;
  return s;
}

class StartStop : public ::testing::Test {
 protected:
  // Every test starts from the usual two devices; use_host can swap the host later.
  StartStop() { use_host(std::make_shared<ScriptedAudioHost>(usual_devices(), "Mic", "Speakers")); }

  // host_ keeps a reference to the same object the app uses, so a test can drive deliveries and
  // stalls on the host the recorder reads from.
  void use_host(std::shared_ptr<ScriptedAudioHost> host) {
    host_ = host;
    app_.manage<AudioHost>(host);
  }
  void set(Settings s) { app_.state<SettingsState>().replace(std::move(s)); }
  std::filesystem::path folder() { return *recordings_dir(app_); }
  // The error_code overload makes a missing folder yield an empty list instead of throwing.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : app_.events()) out.push_back(e.name);
    return out;
  }

  // Declared first: outlives the application and its recorder.
  std::shared_ptr<ScriptedAudioHost> host_;
  // Declared before app_, so the scoped home exists before the app is built and outlives it.
  testing::ScopedXdgHome home_;
  std::shared_ptr<testing::ManualTime> time_ = std::make_shared<testing::ManualTime>();
  std::shared_ptr<testing::CountingRecorderHooks> hooks_ = std::make_shared<testing::CountingRecorderHooks>();
  std::shared_ptr<testing::RecordingKeepAwake> keep_awake_ = std::make_shared<testing::RecordingKeepAwake>();
  testing::HeadlessApp app_;
  // Member initializers run before the constructor body. So this registers the Recorder, settings,
  // hooks and keep-awake before use_host registers the audio host, and it binds recorder_ to the
  // app's own Recorder.
  Recorder& recorder_ = [this]() -> Recorder& {
    app_.manage(std::make_shared<Recorder>(time_));
    app_.manage(std::make_shared<SettingsState>());
    app_.manage<RecorderHooks>(hooks_);
    app_.manage<KeepAwake>(keep_awake_);
    return app_.state<Recorder>();
  }();
};

// A full cycle. Start reports 0 s with both sources present. Deliveries of 48000 to Mic and 44100
// to Speakers follow, then 1.5 s of manual time. Stop yields a file of 44 + 48000 bytes in the
// recordings folder and a second hook refresh.
TEST_F(StartStop, StartRecordsStopCompletesAndBothAreAnnounced) {
  auto started = start_recording_blocking(app_);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(started->recording && started->has_mic && started->has_system);
  EXPECT_EQ(started->seconds, 0.0);
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].name, "recording-started");
  EXPECT_EQ(app_.events()[0].payload, serialize_recording_status(*started));
  EXPECT_EQ(hooks_->refreshes, 1);
  EXPECT_TRUE(recorder_.has_active());

  host_->deliver("Mic", 48000);
  host_->deliver("Speakers", 44100);
  time_->advance(1500ms);
  auto finished = stop_and_notify(app_);
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(finished->seconds, 1.5);
  EXPECT_EQ(finished->bytes, 44u + 48000u);
  EXPECT_EQ(std::filesystem::file_size(finished->path), finished->bytes);
  EXPECT_EQ(std::filesystem::path(finished->path).parent_path(), folder());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"recording-started", "recording-stopped"}));
  EXPECT_EQ(app_.events()[1].payload, serialize_finished_recording(*finished));
  EXPECT_EQ(hooks_->refreshes, 2);
  EXPECT_FALSE(recorder_.has_active());
  EXPECT_EQ(host_->open_streams(), 0u);

  // The keep-awake hold lasted from start to stop, on one thread.
  auto ka = keep_awake_->events();
  // Two entries mean exactly one hold was made and then released.
  ASSERT_EQ(ka.size(), 2u);
  EXPECT_TRUE(ka[0].made);
  EXPECT_FALSE(ka[1].made);
  EXPECT_EQ(ka[0].thread, ka[1].thread);
}

// Through the dispatcher, start answers with the status JSON. Stop answers with the single file's
// lossy path text, 1.0 s and 32044 bytes. A second stop fails, with its error written as a JSON
// string.
TEST_F(StartStop, CommandsAnswerJsonThroughTheDispatcher) {
  auto started = testing::call_command(app_, "start_recording");
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(
      started.json,
      R"({"recording":true,"paused":false,"seconds":0.0,"micLevel":0.0,"systemLevel":0.0,"hasMic":true,"hasSystem":true})");
  time_->advance(1s);
  auto stopped = testing::call_command(app_, "stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.json;
  auto path = lossy_path_text(folder() / files().at(0));
  EXPECT_EQ(stopped.json, R"({"path":)" + to_json_text(path) + R"(,"seconds":1.0,"bytes":32044})");
  auto again = testing::call_command(app_, "stop_recording");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.json, R"("Aktif kayıt yok.")");
}

TEST_F(StartStop, FailedStartsLeaveNothingBehind) {
  auto stalled = usual_devices();
  stalled[0].stall = true;
  auto crashing = usual_devices();
  crashing[0].crash = true;
  auto both_fail = usual_devices();
  both_fail[0].build_error = std::string(kAudioDeviceNotAvailable);
  both_fail[1].build_error = std::string(kAudioStreamConfigNotSupported);
  struct Case {
    const char* what;
    std::vector<ScriptedDevice> devices;
    std::optional<std::string> default_in;
    bool capture_system;
    std::string want;
  };
  // No default input with system capture off leaves no source at all. both_fail joins the two
  // build errors with "; ". A stall times out waiting for the report, and a crash closes the
  // report channel empty.
  const Case cases[] = {
      {"no microphone, system sound off",
       usual_devices(),
       {},
       false,
       "Ses kaydı başlatılamadı: mic: mikrofon bulunamadı"},
      {"no source opens", both_fail, "Mic", true,
       "Ses kaydı başlatılamadı: mic: " + std::string(kAudioDeviceNotAvailable) +
           "; system: " + std::string(kAudioStreamConfigNotSupported)},
      {"devices do not report in time", stalled, "Mic", true,
       "ses cihazları açılamadı (zaman aşımı): timed out waiting on channel"},
      {"capture thread ends without a report", crashing, "Mic", true,
       "ses cihazları açılamadı (zaman aşımı): channel is empty and sending half is closed"},
  };
  // Shortens the wait for the capture thread's report, so the stalled case fails after 200 ms.
  recorder_.handshake_timeout = 200ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_host(std::make_shared<ScriptedAudioHost>(c.devices, c.default_in, "Speakers"));
    set(settings_with(c.capture_system, false));
    auto r = start_recording_blocking(app_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_FALSE(recorder_.has_active());
    // A failed start leaves no event, no hook refresh, no keep-awake hold and no file.
    EXPECT_TRUE(app_.events().empty());
    EXPECT_EQ(hooks_->refreshes, 0);
    EXPECT_TRUE(keep_awake_->events().empty());
    EXPECT_TRUE(files().empty());
    // Lets a stalled capture thread run on. wait_until_idle then blocks until it has finished, so
    // the next case starts from a quiet host.
    host_->release_stalls();
    host_->wait_until_idle();  // a released capture thread closes what it opened
  }
  // The devices that timed out can be opened again.
  use_host(std::make_shared<ScriptedAudioHost>(usual_devices(), "Mic", "Speakers"));
  ASSERT_TRUE(start_recording_blocking(app_));
}

// With no default input but system capture on, start succeeds with only the system source. Exactly
// one warning line goes to stderr, and the mic level stays 0.
TEST_F(StartStop, MissingSourceIsAWarningNotAFailure) {
  use_host(std::make_shared<ScriptedAudioHost>(usual_devices(), std::nullopt, "Speakers"));
  ::testing::internal::CaptureStderr();
  auto started = start_recording_blocking(app_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[recorder] uyarı: mic: mikrofon bulunamadı\n");
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->has_mic);
  EXPECT_TRUE(started->has_system);
  EXPECT_EQ(started->mic_level, 0.0f);
}

TEST_F(StartStop, BusyWhileRecordingAndTwoStartsAtOnceGiveOneRecording) {
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  // Both threads block on one shared future and call start together once go is set.
  auto racer = [&] {
    ready.wait();
    return start_recording_blocking(app_);
  };
  auto a = std::async(std::launch::async, racer), b = std::async(std::launch::async, racer);
  go.set_value();
  auto ra = a.get(), rb = b.get();
  // Exactly one start succeeds. busy names whichever result holds the error, and a later third
  // start gets the same busy text.
  EXPECT_NE(ra.has_value(), rb.has_value());
  const auto& busy = ra ? rb : ra;
  EXPECT_EQ(busy.error().text(), "Kayıt zaten devam ediyor.");

  auto third = start_recording_blocking(app_);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "Kayıt zaten devam ediyor.");
  EXPECT_EQ(event_names(), std::vector<std::string>{"recording-started"});
  time_->advance(1s);
  auto finished = stop_and_notify(app_);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->seconds, 1.0);
  EXPECT_EQ(files().size(), 1u);
}

// Stop with nothing active fails, sends no event and does not refresh the hooks.
TEST_F(StartStop, StopWithoutRecordingSendsNothing) {
  auto r = stop_and_notify(app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Aktif kayıt yok.");
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(hooks_->refreshes, 0);
}

TEST_F(StartStop, StopWhilePausedLeavesTheOpenPauseOut) {
  ASSERT_TRUE(start_recording_blocking(app_));
  time_->advance(1s);
  ASSERT_TRUE(pause_recording(recorder_, true));
  time_->advance(5s);
  auto finished = stop_and_notify(app_);
  ASSERT_TRUE(finished);
  // Paused at 1 s and stopped 5 s later, the open pause is left out. The result is 1.0 s and 32044
  // bytes, the same as an unpaused one-second recording.
  EXPECT_EQ(finished->seconds, 1.0);
  EXPECT_EQ(finished->bytes, 32044u);
}

TEST_F(StartStop, WriterFailureIsTheStopsAnswerAndTheTrayIsRefreshed) {
  // A folder where no file can be created, even by root.
  std::filesystem::create_directories(folder().parent_path());
  // The recordings folder becomes a link to /proc/self/fdinfo, where no file can be created. Start
  // still succeeds, and the writer's failure only appears as stop's result.
  std::filesystem::create_directory_symlink("/proc/self/fdinfo", folder());
  ASSERT_TRUE(start_recording_blocking(app_));
  auto r = stop_and_notify(app_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("WAV dosyası oluşturulamadı: ")) << r.error().text();
  // The failed stop sends no recording-stopped event, but it still refreshes the hooks a second
  // time and clears the active recording.
  EXPECT_EQ(event_names(), std::vector<std::string>{"recording-started"});
  EXPECT_EQ(hooks_->refreshes, 2);
  EXPECT_FALSE(recorder_.has_active());
}

TEST_F(StartStop, NewRecordingsNeverOverwriteAndSortNewestFirst) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(start_recording_blocking(app_));
    time_->advance(1s);
    auto finished = stop_and_notify(app_);
    ASSERT_TRUE(finished);
    paths.push_back(finished->path);
  }
  // Called with no active path, the listing returns the three files newest first, which is the
  // reverse of creation order.
  auto listed = list_pending_recordings(folder(), std::nullopt);
  ASSERT_EQ(listed.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listed[i].path, paths[2 - i]);
}

TEST(RecordingFileName, FreeAndAfterEveryOlderRecording) {
  struct Case {
    const char* what;
    std::vector<std::string> taken;
    const char* want;
  };
  const Case cases[] = {
      {"empty folder", {}, "kasmo-20260102-080000.wav"},
      {"older recordings", {"kasmo-20260101-230000.wav", "notes.txt"}, "kasmo-20260102-080000.wav"},
      {"same second", {"kasmo-20260102-080000.wav"}, "kasmo-20260102-080000_01.wav"},
      {"same second again",
       {"kasmo-20260102-080000.wav", "kasmo-20260102-080000_01.wav"},
       "kasmo-20260102-080000_02.wav"},
      {"clock set back", {"kasmo-20260102-093000.wav"}, "kasmo-20260102-093000_01.wav"},
      {"counter at its end", {"kasmo-20260102-080000_99.wav"}, "kasmo-20260102-080000_99_01.wav"},
      {"other files do not count", {"zzz.wav", "kasmo-20260102-080000.txt"}, "kasmo-20260102-080000.wav"},
  };
  for (const auto& c : cases) {
    // The result must sort after every taken kasmo-*.wav name. A free, newest stamp is used as is;
    // otherwise a _NN counter follows. A newer taken name, as when the clock is set back, gets _01
    // on that name, and at _99 another _01 is appended.
    std::string name = recording_file_name("20260102-080000", c.taken);
    EXPECT_EQ(name, c.want) << c.what;
    for (const auto& t : c.taken) {
      if (t.starts_with("kasmo-") && t.ends_with(".wav")) {
        EXPECT_GT(name, t) << c.what;
      }
    }
  }
}

// Two recorders of their own, as two processes have, start in the same second
// with one recordings folder: each records into a file of its own, the second
// under the next name by the counter rule.
TEST_F(StartStop, TwoRecordersStartingInTheSameSecondNeverShareAFile) {
  // The stalled microphone holds both starts at the build step. Both recorders share the host, the
  // clock and one fixed stamp, so both begin from the same base name.
  auto stalled = usual_devices();
  stalled[0].stall = true;
  auto host = std::make_shared<ScriptedAudioHost>(stalled, "Mic", "Speakers");
  use_host(host);
  auto stamp = [] { return std::string("20260102-080000"); };
  recorder_.file_stamp = stamp;
  // other has its own Recorder and settings, but no hooks or keep-awake are registered with it.
  testing::HeadlessApp other;
  other.manage<AudioHost>(host);
  other.manage(std::make_shared<Recorder>(time_));
  other.manage(std::make_shared<SettingsState>());
  other.state<Recorder>().file_stamp = stamp;

  auto a = std::async(std::launch::async, [&] { return start_recording_blocking(app_); });
  auto b = std::async(std::launch::async, [&] { return start_recording_blocking(other); });
  host->wait_for_builds(2);  // both starts are under way, waiting for the microphone
  // Once released, both starts finish and each reserves its own file; the folder then holds the
  // base name and the _01 name.
  host->release_stalls();
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  time_->advance(1s);
  auto fa = stop_and_notify(app_), fb = stop_and_notify(other);
  ASSERT_TRUE(fa) << fa.error().text();
  ASSERT_TRUE(fb) << fb.error().text();

  EXPECT_NE(fa->path, fb->path);
  EXPECT_EQ(files(), (std::vector<std::string>{"kasmo-20260102-080000.wav", "kasmo-20260102-080000_01.wav"}));
  for (const auto& f : {*fa, *fb}) {
    EXPECT_EQ(f.bytes, 32044u);
    EXPECT_EQ(std::filesystem::file_size(f.path), 32044u);
  }
}

TEST(ReserveRecordingFile, CreatesTheFirstNameThatDoesNotExistYet) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // in the folder, with content of their own
    std::vector<std::string> listed;   // what the folder held when it was looked at
    const char* want;
  };
  const Case cases[] = {
      {"empty folder", {}, {}, "kasmo-20260102-080000.wav"},
      {"the name was listed",
       {"kasmo-20260102-080000.wav"},
       {"kasmo-20260102-080000.wav"},
       "kasmo-20260102-080000_01.wav"},
      {"another start created the name after the folder was listed",
       {"kasmo-20260102-080000.wav"},
       {},
       "kasmo-20260102-080000_01.wav"},
      {"... and the next name too",
       {"kasmo-20260102-080000.wav", "kasmo-20260102-080000_01.wav"},
       {"kasmo-20260102-080000.wav"},
       "kasmo-20260102-080000_02.wav"},
  };
  testing::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = tmp.path() / std::to_string(n++);
    std::filesystem::create_directory(dir);
    for (const auto& name : c.present) std::ofstream(dir / name) << "older";
    // Begins from the listed names but still steps past a name already on disk. It creates an
    // empty file under the first free name and leaves the present five-byte files unchanged.
    auto reserved = reserve_recording_file(dir, "20260102-080000", c.listed);
    ASSERT_TRUE(reserved.file) << reserved.file.error().text();
    EXPECT_EQ(reserved.path, dir / c.want);
    EXPECT_EQ(std::filesystem::file_size(reserved.path), 0u);
    for (const auto& name : c.present) EXPECT_EQ(std::filesystem::file_size(dir / name), 5u) << name;
  }
  // Any other failure is the writer's to report when the recording stops.
  auto missing = reserve_recording_file(tmp.path() / "missing", "20260102-080000", {});
  ASSERT_FALSE(missing.file);
  // In a missing folder, creation fails with the WAV prefix and the system text. path still names
  // the file the reservation would have made.
  EXPECT_EQ(missing.file.error().text(), "WAV dosyası oluşturulamadı: No such file or directory");
  EXPECT_EQ(missing.path, tmp.path() / "missing" / "kasmo-20260102-080000.wav");
}

TEST_F(StartStop, ToggleStartsStopsAndReportsFailures) {
  struct Case {
    bool auto_upload;
    int shows_after_stop;
  };
  // Each round starts and stops through the toggle task. With auto_upload off, the stop shows
  // once; with it on, nothing is shown.
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.auto_upload);
    hooks_->shows = 0;
    set(settings_with(true, c.auto_upload));
    toggle_recording_task(app_);
    EXPECT_TRUE(recorder_.has_active());
    EXPECT_EQ(hooks_->shows, 0);
    time_->advance(1s);
    toggle_recording_task(app_);
    EXPECT_FALSE(recorder_.has_active());
    EXPECT_EQ(hooks_->shows, c.shows_after_stop);
  }
  EXPECT_EQ(event_names(), (std::vector<std::string>{"recording-started", "recording-stopped", "recording-started",
                                                     "recording-stopped"}));

  hooks_->shows = 0;
  // A host with no devices and no defaults makes the toggle's start fail. The failure goes out as
  // recording-error with both source errors, and the hooks show once.
  use_host(std::make_shared<ScriptedAudioHost>(std::vector<ScriptedDevice>{}, std::nullopt, std::nullopt));
  toggle_recording_task(app_);
  auto events = app_.events();
  EXPECT_EQ(events.back().name, "recording-error");
  EXPECT_EQ(events.back().payload,
            R"("Ses kaydı başlatılamadı: mic: mikrofon bulunamadı; system: ses çıkış cihazı bulunamadı")");
  EXPECT_EQ(hooks_->shows, 1);
}

}  // namespace
}  // namespace kasmo
