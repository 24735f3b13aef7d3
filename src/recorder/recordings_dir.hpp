#pragma once
// The recordings folder and the rule for paths that name a file in it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"
#include "platform/app_handle.hpp"

namespace kasmo {

// "recordings" inside the application data folder; never created here.
Result<std::filesystem::path> recordings_dir(const AppHandle& app);

// The name of the file that `path` names directly in `folder`, or nothing.
// `path` is taken as written (not made absolute, no links resolved) and split
// by the system's rules (platform/path_rules.hpp); empty and "." components are
// ignored and letter case counts. It passes only when it is absolute, starts
// with every component of `folder` (which must be absolute too), one for one,
// and has at most one more name, not "..": a name in a sub-folder (a link to a
// folder included), a climb out of it and a path holding NUL (the system would
// see a shorter name) never pass. The folder itself gives ".", its own entry.
std::optional<std::string> name_in_folder(const std::filesystem::path& folder, std::string_view path);

// A path as text, each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

// A recording path from the page after the inside check.
struct CheckedRecordingPath {
  std::filesystem::path folder;  // the recordings folder as recordings_dir() gives it
  std::string name;              // one name without "/": never empty or ".."; "." is the folder itself
  std::filesystem::path full() const { return folder / name; }
};

// The check that discarding and uploading make. The recordings folder's own
// error when it cannot be resolved; "invalid path" when `path` is neither the
// folder nor a name directly in it (name_in_folder).
Result<CheckedRecordingPath> check_recording_path(const AppHandle& app, std::string_view path);

// Deletes exactly that file: a link is removed as a link, a folder is refused;
// the system's error text otherwise (a missing folder or file: "No such file or
// directory"). The name is looked up in the opened folder, never re-resolved
// from a path. Given the status of a file opened earlier (`opened`), the name
// is removed only while it still names that file: another file may have taken
// the name since, and it stays (the result is success all the same).
Result<void> remove_recording(const CheckedRecordingPath& recording, const struct stat* opened = nullptr);

struct OpenRecording {
  UniqueFd fd;
  std::uint64_t size;
  struct stat status;  // read once the lock was taken
};

// The error of opening a recording that is still being written.
inline constexpr std::string_view kStillRecorded = "the file is still being recorded";

// Opens that file for reading: a regular file only (no link followed, no
// folder, no FIFO or device, never blocks), and not one still being written
// (kStillRecorded): the descriptor holds a shared flock. The error is the
// system's text alone (for a folder "Is a directory", for a link "Too many
// levels of symbolic links"); the caller wraps it as "Kayıt dosyası açılamadı: …".
Result<OpenRecording> open_recording(const CheckedRecordingPath& recording);

}  // namespace kasmo
