#pragma once
// Per-user folders of the application.

#include <filesystem>

#include "core/error.hpp"

namespace kasmo {

class PathResolver {
 public:
  virtual ~PathResolver() = default;
  // Holds "settings.json".
  virtual Result<std::filesystem::path> app_config_dir() const = 0;
  // Holds the recordings folder.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // Holds the audio cache.
  virtual Result<std::filesystem::path> app_cache_dir() const = 0;
};

}  // namespace kasmo
