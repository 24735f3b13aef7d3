#pragma once
// Starting, stopping and toggling recordings, and the recording events.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "recorder/capture.hpp"
#include "recorder/records.hpp"

namespace kasmo {

// What a start or stop must reach above the recorder: the main window and the
// tray. The shell registers its implementation as shared state; without one
// (a headless handle) nothing is reached.
class RecorderHooks {
 public:
  virtual ~RecorderHooks() = default;
  virtual void show_main_window(AppHandle& app) = 0;
  virtual void refresh_tray(AppHandle& app) = 0;
};

// Starts a recording: the devices, the writer, the keep-awake request; sends
// "recording-started" and relabels the tray.
Result<RecordingStatus> start_recording_blocking(AppHandle& app);
// Stops the active recording; sends "recording-stopped" on success, and
// relabels the tray after every stop that took a recording out.
Result<FinishedRecording> stop_and_notify(AppHandle& app);
// The tray's and the shortcut's start-or-stop; failures become "recording-error".
void toggle_recording_task(AppHandle& app);

AppError device_open_timeout_error(ReportChannel::RecvError failure);

// "kasmo-" + stamp + ".wav", or, when that name is taken or would not sort
// after the recordings already in `taken`, the next free name after the
// greatest of them ("_01", "_02", ... appended to its stem).
std::string recording_file_name(std::string_view stamp, const std::vector<std::string>& taken);
// The local time as the file names show it: "%Y%m%d-%H%M%S".
std::string recording_stamp_now();

}  // namespace kasmo
