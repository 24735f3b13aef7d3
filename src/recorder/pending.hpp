#pragma once
// The recordings waiting in the recordings folder.

#include <filesystem>
#include <optional>
#include <vector>

#include "recorder/records.hpp"

namespace kasmo {

// Shorter recordings are deleted when the folder is listed.
inline constexpr double MIN_PENDING_SECONDS = 1.0;

// The ".wav" files of `folder` in descending order of file name, with their
// sizes and lengths; files under MIN_PENDING_SECONDS are deleted instead (a
// link as a link, never its target; a folder is left).
// `recording`, the file being written, is neither listed nor deleted, nor is
// any file that another open file holds locked, as a recording still written
// by another process does. A folder that cannot be listed gives nothing.
std::vector<PendingRecording> list_pending_recordings(const std::filesystem::path& folder,
                                                      const std::optional<std::filesystem::path>& recording);

}  // namespace kasmo
