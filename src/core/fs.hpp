#pragma once
// File helpers shared by the modules that keep files of their own.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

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

}  // namespace kasmo
