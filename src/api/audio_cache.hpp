#pragma once
// The meeting-audio cache: one file per meeting in the application cache
// folder's "audio" sub-folder, downloaded once and then answered from there.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "platform/app_handle.hpp"

namespace kasmo {

// The cached file's extension for a reply's content type (nullptr: no header).
std::string_view audio_extension(const std::string* content_type);

// The path of the meeting's audio in `folder`: a file there named by the id
// and a "." (not ending in ".part"), else a new download. Downloads of one
// meeting take turns, so that two never write its ".part" file at once.
// The folder work runs on the blocking pool.
Task<Result<std::filesystem::path>> fetch_meeting_audio(AppHandle& app, std::string id, std::filesystem::path folder,
                                                        std::string lang);

}  // namespace kasmo
