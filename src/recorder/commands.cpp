#include "recorder/commands.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "core/task_pool.hpp"
#include "recorder/capture.hpp"
#include "recorder/control.hpp"
#include "recorder/pending.hpp"
#include "recorder/recordings_dir.hpp"

namespace kasmo {

namespace {

// Runs `body` as a task of the blocking pool. A task that ends abnormally
// answers the runtime's failure text.
template <class T, class F>
Task<Result<T>> run_blocking(F body) {
  static std::atomic<std::uint64_t> next_task{1};
  const std::uint64_t id = next_task++;
  Oneshot<Result<T>> answer;
  blocking_pool().spawn([answer, body = std::move(body), id]() mutable {
    try {
      answer.set(body());
    } catch (const std::exception& e) {
      answer.set(fail(fmt::format("task {} panicked with message {}", id, to_json_text(e.what()))));
    } catch (...) {
      answer.set(fail(fmt::format("task {} panicked", id)));
    }
  });
  co_return co_await answer;
}

}  // namespace

Task<Result<RecordingStatus>> start_recording(AppHandle& app) {
  return run_blocking<RecordingStatus>([&app] { return start_recording_blocking(app); });
}

Task<Result<FinishedRecording>> stop_recording(AppHandle& app) {
  return run_blocking<FinishedRecording>([&app] { return stop_and_notify(app); });
}

Result<RecordingStatus> pause_recording(Recorder& recorder, bool paused) { return recorder.pause(paused); }

RecordingStatus recording_status(Recorder& recorder) { return recorder.status(); }

Result<std::vector<PendingRecording>> pending_recordings(AppHandle& app) {
  auto dir = recordings_dir(app);
  if (!dir) return fail(dir.error());
  std::optional<std::filesystem::path> recording;
  {
    Recorder& recorder = app.state<Recorder>();
    std::lock_guard guard(recorder.lock);
    if (recorder.active) recording = recorder.active->path;
  }
  return list_pending_recordings(*dir, recording);
}

Result<void> discard_recording(AppHandle& app, const std::string& path) {
  auto recording = check_recording_path(app, path);
  if (!recording) return fail(recording.error());
  return remove_recording(*recording);
}

std::vector<std::string> input_devices(AppHandle& app) {
  auto* host = app.try_state<AudioHost>();
  return host ? input_device_names(*host) : std::vector<std::string>{};
}

}  // namespace kasmo
