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
// rules say), else $HOME/<fallback>.
Result<std::filesystem::path> base_home(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback;
}

// The base folder joined with the application identifier.
Result<std::filesystem::path> base_dir(const char* var, const char* fallback) {
  auto base = base_home(var, fallback);
  if (!base) return base;
  return *base / kApplicationIdentifier;
}

}  // namespace

Result<std::filesystem::path> xdg_cache_home() { return base_home("XDG_CACHE_HOME", ".cache"); }

Result<std::filesystem::path> XdgPathResolver::app_config_dir() const { return base_dir("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> XdgPathResolver::app_data_dir() const {
  return base_dir("XDG_DATA_HOME", ".local/share");
}
Result<std::filesystem::path> XdgPathResolver::app_cache_dir() const { return base_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace kasmo
