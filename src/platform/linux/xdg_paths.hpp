#pragma once
// Per-user folders from the XDG base directories, each joined with the
// application identifier.

#include "platform/paths.hpp"

namespace kasmo {

// The user's cache folder: $XDG_CACHE_HOME when it is absolute, else $HOME/.cache.
Result<std::filesystem::path> xdg_cache_home();

class XdgPathResolver final : public PathResolver {
 public:
  Result<std::filesystem::path> app_config_dir() const override;
  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_cache_dir() const override;
};

}  // namespace kasmo
