#pragma once
// The recorder's commands.

#include <string>
#include <vector>

#include "core/task.hpp"
#include "platform/app_handle.hpp"
#include "recorder/recorder.hpp"
#include "recorder/records.hpp"

namespace kasmo {

// Async: each runs its operation as a task of the blocking pool; the command
// waits for it without holding a thread of the async runtime.
Task<Result<RecordingStatus>> start_recording(AppHandle& app);
Task<Result<FinishedRecording>> stop_recording(AppHandle& app);
// Sync.
Result<RecordingStatus> pause_recording(Recorder& recorder, bool paused);
RecordingStatus recording_status(Recorder& recorder);
Result<std::vector<PendingRecording>> pending_recordings(AppHandle& app);
Result<void> discard_recording(AppHandle& app, const std::string& path);
std::vector<std::string> input_devices(AppHandle& app);

}  // namespace kasmo
