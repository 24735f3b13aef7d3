#pragma once
// The recordings folder and the rule for paths that name a file inside it.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"

namespace kasmo {

// "recordings" inside the application data folder; never created here.
Result<std::filesystem::path> recordings_dir(const AppHandle& app);

// Whether `path`, taken as written (not made absolute, no links resolved),
// starts with every component of `folder`. "/" and "\" both separate
// components; empty and "." components are ignored; letter case counts. A path
// with a ".." component never passes: compared as written, it could climb out.
bool path_inside(const std::filesystem::path& folder, std::string_view path);

// A path as text, each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

// The check that discarding and uploading make: the error "invalid path" when
// `path` is not inside the recordings folder, the folder's own error when it
// cannot be resolved.
Result<void> check_recording_path(const AppHandle& app, std::string_view path);

}  // namespace kasmo
