#include "recorder/pending.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/fs.hpp"
#include "recorder/recordings_dir.hpp"
#include "recorder/writer.hpp"

namespace kasmo {

namespace {

struct Entry {
  std::filesystem::path path;
  std::string name;
  std::uint64_t bytes;
};

// The text after the last ".", when the name has one that is not its first character.
std::optional<std::string_view> extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::vector<PendingRecording> list_pending_recordings(const std::filesystem::path& folder,
                                                      const std::optional<std::filesystem::path>& recording) {
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    // A folder (or anything without a size) counts as empty.
    std::uint64_t bytes = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    if (size_ec) bytes = 0;
    entries.push_back({it->path(), it->path().filename().string(), bytes});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return b.name < a.name; });
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  std::vector<PendingRecording> out;
  for (const auto& e : entries) {
    if (e.name.empty()) continue;
    auto ext = extension(e.name);
    if (!ext || *ext != "wav") continue;
    if (recording && e.path == *recording) continue;
    // A file still being written, by a recording of this process or of
    // another one that shares the folder, holds its lock: it is neither a
    // pending recording nor a short one.
    FileLockTry file = dir ? try_lock_file(dir.get(), e.name, LOCK_SH) : FileLockTry{};
    if (file.held) continue;
    // Once locked, the size is the file's own: one finished since the folder
    // was read counts with all its sound.
    const std::uint64_t bytes = file.fd ? static_cast<std::uint64_t>(file.status.st_size) : e.bytes;
    const std::uint64_t data = bytes > WAV_HEADER_BYTES ? bytes - WAV_HEADER_BYTES : 0;
    const double seconds = static_cast<double>(data) / (TARGET_SAMPLE_RATE * 2.0);
    if (seconds < MIN_PENDING_SECONDS) {
      // Only while the name is still the file found short.
      if (dir && (!file.fd || still_names(dir.get(), e.name, file.fd.get()))) ::unlinkat(dir.get(), e.name.c_str(), 0);
      continue;
    }
    std::string stem = e.name.substr(0, e.name.size() - ext->size() - 1);
    out.push_back({lossy_path_text(e.path), lossy_path_text(stem), bytes, seconds});
  }
  return out;
}

}  // namespace kasmo
