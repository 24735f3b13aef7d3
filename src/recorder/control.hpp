#pragma once
// Starting, stopping and toggling recordings, and the recording events.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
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

// A new recording's file, created empty and exclusively: no other recording,
// of this process or of another, writes into it. Its descriptor holds an
// exclusive flock from before the name appears until the writer closes the
// completed file (core/fs.hpp), which is how others tell it is still written.
struct ReservedFile {
  std::filesystem::path path;
  // The open file; or, when it could not be created, "WAV dosyası
  // oluşturulamadı" with the system's text, which the writer reports.
  Result<UniqueFd> file;
};
// Creates the file that `recording_file_name` names for `stamp` in `dir`, given
// the names `taken` that the folder held when it was looked at. A name that
// turns out to exist (another start took it meanwhile) counts as taken, and the
// next name is tried.
ReservedFile reserve_recording_file(const std::filesystem::path& dir, std::string_view stamp,
                                    std::vector<std::string> taken);

}  // namespace kasmo
