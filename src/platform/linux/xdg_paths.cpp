#include "platform/linux/xdg_paths.hpp"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

#include "context/identity.hpp"

namespace kasmo {

namespace {

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
    return std::filesystem::path(pw->pw_dir);
  return fail("home directory not found");
}

// $VAR when it holds an absolute path (relative ones are ignored, as the XDG
// rules say), else $HOME/<fallback>; then the application identifier.
Result<std::filesystem::path> base_dir(const char* var, const char* fallback) {
  std::filesystem::path base;
  if (const char* v = std::getenv(var); v && *v == '/') {
    base = v;
  } else {
    auto home = home_dir();
    if (!home) return home;
    base = *home / fallback;
  }
  return base / kApplicationIdentifier;
}

}  // namespace

Result<std::filesystem::path> XdgPathResolver::app_config_dir() const { return base_dir("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> XdgPathResolver::app_data_dir() const {
  return base_dir("XDG_DATA_HOME", ".local/share");
}
Result<std::filesystem::path> XdgPathResolver::app_cache_dir() const { return base_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace kasmo
