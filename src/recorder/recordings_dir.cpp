#include "recorder/recordings_dir.hpp"

#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace kasmo {

namespace {

// The root ("/") and then each name.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string lossy_path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

Result<std::filesystem::path> recordings_dir(const AppHandle& app) {
  auto data = app.path().app_data_dir();
  if (!data) return fail(data.error());
  return *data / "recordings";
}

bool path_inside(const std::filesystem::path& folder, std::string_view path) {
  const std::string folder_text = folder.string();
  auto want = components(folder_text);
  // The system would see a shorter name than the one checked.
  if (path.find('\0') != std::string_view::npos) return false;
  auto have = components(path);
  for (auto part : have)
    if (part == "..") return false;
  if (have.size() < want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (have[i] != want[i]) return false;
  return true;
}

Result<void> check_recording_path(const AppHandle& app, std::string_view path) {
  auto dir = recordings_dir(app);
  if (!dir) return fail(dir.error());
  if (!path_inside(*dir, path)) return fail("invalid path");
  return {};
}

}  // namespace kasmo
