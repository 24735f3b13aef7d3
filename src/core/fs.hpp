#pragma once
// File helpers shared by the modules that keep files of their own.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace kasmo {

// The system's text for an error code, as the error text of a failed file operation.
AppError system_error(const std::error_code& ec);
AppError errno_error(int err);

// Writes all of `bytes` to an open file descriptor.
Result<void> write_all(int fd, std::string_view bytes);

// Reads a whole regular file. Anything else (a folder, a FIFO, a device) is an
// error, found without waiting on it.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the whole content of `path` with `bytes` so that readers see either
// the old content or the new one, never a part: the bytes go to a new file in
// the same folder, are flushed to disk, and the new file is renamed over the
// old one. On any failure the old file is left as it was.
// When `path` is a symbolic link (or a chain of them) the file it finally
// names is replaced and the links stay; a dangling link's target is created.
// The new file keeps the old one's permission bits.
Result<void> write_file_replace(const std::filesystem::path& path, std::string_view bytes);

// --- Files still being written ---------------------------------------------------
//
// A file that is still being written holds an exclusive flock on its open file
// from before its name appears until it is closed. Whoever finds the name, in
// this process or another, can tell without waiting that the file is not
// finished: a flock of its own is refused (EWOULDBLOCK) until the writer closes it.

// A new, empty file in a folder, open for reading and writing and holding an exclusive
// flock, that has no name until `take_name` gives it one. Where the file
// system cannot make a file without a name, it is made under a hidden name
// (".PID.N.new") that is locked at once and replaced by the real one; a file
// that never got its real name is removed when this goes.
class UnnamedLockedFile {
 public:
  // The system's error number on failure.
  static std::expected<UnnamedLockedFile, int> create(const std::filesystem::path& dir, mode_t mode = 0666);
  // Always through a hidden name: what `create` falls back on.
  static std::expected<UnnamedLockedFile, int> create_hidden(const std::filesystem::path& dir, mode_t mode = 0666);
  UnnamedLockedFile(UnnamedLockedFile&&) noexcept = default;
  UnnamedLockedFile& operator=(UnnamedLockedFile&&) = delete;
  ~UnnamedLockedFile();

  // Gives the file `name` in its folder. An existing entry is never replaced:
  // EEXIST then, and another name may be tried.
  std::expected<void, int> take_name(const std::string& name);
  // The open, locked file; once named, it keeps the lock until it is closed.
  UniqueFd release() { return std::move(fd_); }

 private:
  static std::expected<UnnamedLockedFile, int> create_hidden(UniqueFd folder, mode_t mode);
  UnnamedLockedFile(UniqueFd dir, UniqueFd fd, std::string hidden_name)
      : dir_(std::move(dir)), fd_(std::move(fd)), hidden_name_(std::move(hidden_name)) {}

  UniqueFd dir_;
  UniqueFd fd_;
  std::string hidden_name_;  // empty for a file made without a name, and once named
};

// What taking an existing file's flock without waiting found.
struct FileLockTry {
  UniqueFd fd;            // the file open for reading, holding the lock: when it was taken
  struct stat status {};  // the file's status, read once the lock was taken
  bool held = false;      // refused: another open file holds a lock that conflicts
};

// Opens the regular file `name` in the folder `dir` for reading and takes its
// flock (`how`: LOCK_SH or LOCK_EX) without waiting. Only a regular file is
// opened: no link is followed and no FIFO or device is touched. Anything
// else, or a file that cannot be opened or locked, gives no descriptor and
// `held` false.
FileLockTry try_lock_file(int dir, const std::string& name, int how);

// Whether `name` in the folder `dir` (AT_FDCWD: a path) still names the file
// open as `fd`, and not through a link.
bool still_names(int dir, const std::string& name, int fd);
// The same for the file whose status `opened` is (its device and inode).
bool still_names(int dir, const std::string& name, const struct stat& opened);

}  // namespace kasmo
