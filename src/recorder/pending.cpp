#include "recorder/pending.hpp"

#include <algorithm>
#include <system_error>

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

  std::vector<PendingRecording> out;
  for (const auto& e : entries) {
    if (e.name.empty()) continue;
    auto ext = extension(e.name);
    if (!ext || *ext != "wav") continue;
    if (recording && e.path == *recording) continue;
    const std::uint64_t data = e.bytes > WAV_HEADER_BYTES ? e.bytes - WAV_HEADER_BYTES : 0;
    const double seconds = static_cast<double>(data) / (TARGET_SAMPLE_RATE * 2.0);
    if (seconds < MIN_PENDING_SECONDS) {
      (void)remove_recording(CheckedRecordingPath{folder, e.name});
      continue;
    }
    std::string stem = e.name.substr(0, e.name.size() - ext->size() - 1);
    out.push_back({lossy_path_text(e.path), lossy_path_text(stem), e.bytes, seconds});
  }
  return out;
}

}  // namespace kasmo
