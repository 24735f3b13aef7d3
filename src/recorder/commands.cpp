/*
 * Thin command entry points. Start and stop are handed to the control functions, pause and status
 * go straight to the Recorder, and the rest read the recordings folder or the audio host from
 * application state.
 */
#include "recorder/commands.hpp"

#include "recorder/capture.hpp"
#include "recorder/control.hpp"
#include "recorder/pending.hpp"
#include "recorder/recordings_dir.hpp"

namespace kasmo {

Result<RecordingStatus> start_recording(AppHandle& app) { return start_recording_blocking(app); }

Result<FinishedRecording> stop_recording(AppHandle& app) { return stop_and_notify(app); }

Result<RecordingStatus> pause_recording(Recorder& recorder, bool paused) { return recorder.pause(paused); }

RecordingStatus recording_status(Recorder& recorder) { return recorder.status(); }

Result<std::vector<PendingRecording>> pending_recordings(AppHandle& app) {
  auto dir = recordings_dir(app);
  if (!dir) return fail(dir.error());
  // The active recording's path is copied under the recorder's lock, and the lock is released
  // before the folder is listed, so the listing can tell the file being written apart.
  std::optional<std::filesystem::path> recording;
  {
    Recorder& recorder = app.state<Recorder>();
    std::lock_guard guard(recorder.lock);
    if (recorder.active) recording = recorder.active->path;
  }
  return list_pending_recordings(*dir, recording);
}

Result<void> discard_recording(AppHandle& app, const std::string& path) {
  // Only the path returned by check_recording_path is removed, never the raw argument.
  auto recording = check_recording_path(app, path);
  if (!recording) return fail(recording.error());
  return remove_recording(*recording);
}

std::vector<std::string> input_devices(AppHandle& app) {
  // Without a registered audio host the list is empty instead of an error.
  auto* host = app.try_state<AudioHost>();
  return host ? input_device_names(*host) : std::vector<std::string>{};
}

}  // namespace kasmo
