#include "recorder/control.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/fs.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recordings_dir.hpp"
#include "recorder/writer.hpp"
#include "settings/settings.hpp"

namespace kasmo {

namespace {

constexpr std::string_view kRecordingPrefix = "kasmo-";
constexpr std::string_view kRecordingExtension = ".wav";

bool is_recording_name(std::string_view name) {
  return name.starts_with(kRecordingPrefix) && name.ends_with(kRecordingExtension);
}

// The next stem that sorts after `stem`: "_01" appended, or its final
// two-digit counter raised by one ("_99" gets "_01" appended instead).
std::string next_stem(const std::string& stem) {
  const std::size_t n = stem.size();
  if (n >= 3 && stem[n - 3] == '_' && std::isdigit(static_cast<unsigned char>(stem[n - 2])) &&
      std::isdigit(static_cast<unsigned char>(stem[n - 1]))) {
    int counter = (stem[n - 2] - '0') * 10 + (stem[n - 1] - '0');
    if (counter < 99) return fmt::format("{}{:02}", stem.substr(0, n - 2), counter + 1);
  }
  return stem + "_01";
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  return names;
}

void warn(const std::string& message) {
  std::string line = "[recorder] uyarı: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Stops and joins a capture thread unless disarmed: no early return or
// exception leaves a capture thread running unowned.
struct CaptureGuard {
  std::thread& thread;
  std::atomic<bool>& stop_flag;
  bool armed = true;
  ~CaptureGuard() {
    if (!armed || !thread.joinable()) return;
    stop_flag.store(true);
    thread.join();
  }
};

std::string join_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += "; ";
    out += messages[i];
  }
  return out;
}

}  // namespace

std::string recording_file_name(std::string_view stamp, const std::vector<std::string>& taken) {
  std::string natural = fmt::format("{}{}{}", kRecordingPrefix, stamp, kRecordingExtension);
  const std::string* greatest = nullptr;
  for (const auto& name : taken)
    if (is_recording_name(name) && (!greatest || name > *greatest)) greatest = &name;
  if (!greatest || natural > *greatest) return natural;  // greater than every recording: free
  std::string stem = greatest->substr(0, greatest->size() - kRecordingExtension.size());
  while (true) {
    stem = next_stem(stem);
    std::string name = stem + std::string(kRecordingExtension);
    if (std::find(taken.begin(), taken.end(), name) == taken.end()) return name;
  }
}

std::string recording_stamp_now() { return fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr))); }

ReservedFile reserve_recording_file(const std::filesystem::path& dir, std::string_view stamp,
                                    std::vector<std::string> taken) {
  // Locked before it has a name: another process that lists the folder never
  // finds the file without the lock, so never takes it for a finished one.
  auto file = UnnamedLockedFile::create(dir);
  while (true) {
    std::string name = recording_file_name(stamp, taken);
    std::filesystem::path path = dir / name;
    if (!file) return {std::move(path), fail(wav_create_error(file.error()))};
    auto named = file->take_name(name);
    if (named) return {std::move(path), file->release()};
    if (named.error() != EEXIST) return {std::move(path), fail(wav_create_error(named.error()))};
    taken.push_back(std::move(name));
  }
}

AppError device_open_timeout_error(ReportChannel::RecvError failure) {
  return AppError("ses cihazları açılamadı (zaman aşımı)",
                  {failure == ReportChannel::RecvError::Timeout ? "timed out waiting on channel"
                                                                : "channel is empty and sending half is closed"});
}

Result<RecordingStatus> start_recording_blocking(AppHandle& app) {
  auto dir = recordings_dir(app);
  if (!dir) return fail(dir.error());
  const Settings settings = app.state<SettingsState>().get();
  Recorder& recorder = app.state<Recorder>();
  AudioHost& host = app.state<AudioHost>();
  KeepAwake* keep_awake = app.try_state<KeepAwake>();

  {
    std::unique_lock guard(recorder.lock);
    if (recorder.active) return fail("Kayıt zaten devam ediyor.");
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return fail(system_error(ec));
    const std::string stamp = recorder.file_stamp ? recorder.file_stamp() : recording_stamp_now();

    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = ReportChannel::make();
    std::thread capture;
    try {
      capture = std::thread([&host, sender = std::move(sender), mic = settings.mic_device, stop_flag,
                             system = settings.capture_system]() mutable {
        try {
          capture_thread_main(host, std::move(sender), std::move(mic), stop_flag, system);
        } catch (...) {
          // Ended abnormally: the report channel closes without a report.
        }
      });
    } catch (const std::system_error& e) {
      return fail(AppError(e.code().message()));
    }
    CaptureGuard capture_guard{capture, *stop_flag};

    auto report = receiver.recv_until(std::chrono::steady_clock::now() + recorder.handshake_timeout);
    if (!report) {
      // The capture thread closes what it opened once it sees the flag.
      stop_flag->store(true);
      capture_guard.armed = false;
      recorder.keep_released(std::move(capture));
      return fail(device_open_timeout_error(report.error()));
    }
    if (!report->mic && !report->system) return fail("Ses kaydı başlatılamadı: " + join_messages(report->messages));
    for (const auto& m : report->messages) warn(m);

    // The file is created here, exclusively, once the recording goes on: a
    // start that fails before leaves no file, and two starts in the same
    // second, of this process or another, never share one. The writer writes
    // the header into it, or reports why it could not be created.
    ReservedFile reserved = reserve_recording_file(*dir, stamp, folder_names(*dir));
    const std::filesystem::path path = reserved.path;
    const bool created = reserved.file.has_value();

    auto clock = std::make_shared<RecordingClock>(recorder.time());
    clock->started = clock->time->now();

    std::vector<std::shared_ptr<SourceBuffer>> sources;
    if (report->mic) sources.push_back(report->mic);
    if (report->system) sources.push_back(report->system);
    WriterThread writer{{}, std::make_shared<std::optional<Result<FinishedRecording>>>()};
    try {
      writer.thread = std::thread([path, file = std::move(reserved.file), sources = std::move(sources), stop_flag,
                                   clock, slot = writer.result]() mutable {
        try {
          *slot = writer_thread_main(path, std::move(file), sources, stop_flag, clock);
        } catch (...) {
          // The slot stays empty: the stop reports the writer as crashed.
        }
      });
    } catch (const std::system_error& e) {
      std::error_code ignored;
      if (created) std::filesystem::remove(path, ignored);
      return fail(AppError(e.code().message()));
    }

    auto rec = std::make_shared<ActiveRecording>();
    rec->stop_flag = stop_flag;
    rec->clock = clock;
    rec->mic_buffer = report->mic;
    rec->system_buffer = report->system;
    rec->capture_thread = std::move(capture);
    rec->writer_thread = std::move(writer);
    rec->path = path;
    capture_guard.armed = false;
    if (keep_awake) rec->keep_awake = std::make_unique<KeepAwakeRequest>(*keep_awake);
    recorder.active = std::move(rec);
  }

  RecordingStatus status = recorder.status();
  app.emit("recording-started", serialize_recording_status(status));
  if (auto* hooks = app.try_state<RecorderHooks>()) hooks->refresh_tray(app);
  return status;
}

Result<FinishedRecording> stop_and_notify(AppHandle& app) {
  auto finished = app.state<Recorder>().stop();
  if (!finished && finished.error().message() == kNoActiveRecording) return finished;  // nothing was taken out
  if (finished) app.emit("recording-stopped", serialize_finished_recording(*finished));
  if (auto* hooks = app.try_state<RecorderHooks>()) hooks->refresh_tray(app);
  return finished;
}

void toggle_recording_task(AppHandle& app) {
  auto* hooks = app.try_state<RecorderHooks>();
  std::optional<AppError> failure;
  if (app.state<Recorder>().has_active()) {
    auto stopped = stop_and_notify(app);
    // Without automatic upload the user reviews the recording in the window.
    if (!app.state<SettingsState>().get().auto_upload && hooks) hooks->show_main_window(app);
    if (!stopped) failure = stopped.error();
  } else if (auto started = start_recording_blocking(app); !started) {
    failure = started.error();
  }
  if (!failure) return;
  app.emit("recording-error", to_json_text(failure->text()));
  if (hooks) hooks->show_main_window(app);
}

}  // namespace kasmo
