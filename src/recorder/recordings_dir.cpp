#include "recorder/recordings_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "platform/path_rules.hpp"

namespace kasmo {

namespace {

// The recordings folder itself, for looking names up in it. O_PATH: only a
// handle on the folder, so a folder that may not be listed still works.
Result<UniqueFd> open_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(errno_error(errno));
  return dir;
}

}  // namespace

std::string lossy_path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

Result<std::filesystem::path> recordings_dir(const AppHandle& app) {
  auto data = app.path().app_data_dir();
  if (!data) return fail(data.error());
  return *data / "recordings";
}

std::optional<std::string> name_in_folder(const std::filesystem::path& folder, std::string_view path) {
  // The system would see a shorter name than the one checked.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const PathComponents want = split_path(folder.native());
  PathComponents have = split_path(path);
  // Nothing is ever resolved against the working directory.
  if (!want.absolute || !have.absolute || have.root != want.root) return std::nullopt;
  if (have.names.size() != want.names.size() && have.names.size() != want.names.size() + 1) return std::nullopt;
  for (std::size_t i = 0; i < want.names.size(); ++i)
    if (have.names[i] != want.names[i]) return std::nullopt;
  // The folder itself is inside: it is then refused as a folder by what opens
  // or deletes it, as a sub-folder directly in it is.
  if (have.names.size() == want.names.size()) return ".";
  std::string name = std::move(have.names.back());
  if (name == "..") return std::nullopt;
  return name;
}

Result<CheckedRecordingPath> check_recording_path(const AppHandle& app, std::string_view path) {
  auto dir = recordings_dir(app);
  if (!dir) return fail(dir.error());
  auto name = name_in_folder(*dir, path);
  if (!name) return fail("invalid path");
  return CheckedRecordingPath{std::move(*dir), std::move(*name)};
}

Result<void> remove_recording(const CheckedRecordingPath& recording, const struct stat* opened) {
  auto dir = open_folder(recording.folder);
  if (!dir) return fail(dir.error());
  if (opened && !still_names(dir->get(), recording.name, *opened)) return {};
  // unlinkat never follows a link it is given and answers EISDIR for a folder.
  if (::unlinkat(dir->get(), recording.name.c_str(), 0) != 0) return fail(errno_error(errno));
  return {};
}

Result<OpenRecording> open_recording(const CheckedRecordingPath& recording) {
  auto dir = open_folder(recording.folder);
  if (!dir) return fail(dir.error());
  // O_NOFOLLOW refuses a link (ELOOP); O_NONBLOCK keeps a FIFO or a leased
  // file from holding the open; what was opened is then checked by its kind.
  UniqueFd file(
      ::openat(dir->get(), recording.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return fail(errno_error(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(errno_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_error(EISDIR));
  // Linux has no error number of its own for "not a regular file".
  if (!S_ISREG(st.st_mode)) return fail(errno_error(EINVAL));
  // A recording still being written, here or by another process, holds its
  // lock until it is complete; the shared lock taken here stays with the
  // descriptor, so the file is read as it was finished.
  if (::flock(file.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return fail(std::string(kStillRecorded));
  // The length is read under the lock: a writer may have completed the file
  // between the open and the lock, and the upload must send all of it.
  if (::fstat(file.get(), &st) != 0) return fail(errno_error(errno));
  // Reads of the recording wait for the disk as usual.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno_error(errno));
  return OpenRecording{std::move(file), static_cast<std::uint64_t>(st.st_size), st};
}

}  // namespace kasmo
