#pragma once
// The recorder's commands.

#include <string>
#include <vector>

#include "platform/app_handle.hpp"
#include "recorder/recorder.hpp"
#include "recorder/records.hpp"

namespace kasmo {

// Async: the dispatcher runs each as a task of the blocking pool, where it may
// wait for the devices and the writer.
Result<RecordingStatus> start_recording(AppHandle& app);
Result<FinishedRecording> stop_recording(AppHandle& app);
// Sync.
Result<RecordingStatus> pause_recording(Recorder& recorder, bool paused);
RecordingStatus recording_status(Recorder& recorder);
Result<std::vector<PendingRecording>> pending_recordings(AppHandle& app);
Result<void> discard_recording(AppHandle& app, const std::string& path);
std::vector<std::string> input_devices(AppHandle& app);

}  // namespace kasmo
