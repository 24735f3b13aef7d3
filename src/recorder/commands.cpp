#include "recorder/commands.hpp"

#include <fmt/format.h>

namespace kasmo {

// The recorder is not part of this build yet: its commands answer an error.
namespace {
AppError unavailable(std::string_view what) { return AppError(fmt::format("{}: not available in this build", what)); }
}  // namespace

Result<RecordingStatus> start_recording(AppHandle&) { return fail(unavailable("start_recording")); }
Result<FinishedRecording> stop_recording(AppHandle&) { return fail(unavailable("stop_recording")); }
Result<RecordingStatus> pause_recording(Recorder&, bool) { return fail(unavailable("pause_recording")); }
RecordingStatus recording_status(Recorder&) { return RecordingStatus{}; }
Result<std::vector<PendingRecording>> pending_recordings(AppHandle&) { return fail(unavailable("pending_recordings")); }
Result<void> discard_recording(AppHandle&, const std::string&) { return fail(unavailable("discard_recording")); }
std::vector<std::string> input_devices(AppHandle&) { return {}; }

}  // namespace kasmo
