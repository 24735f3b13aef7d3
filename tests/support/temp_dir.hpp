#pragma once
// A fresh folder under /tmp, removed with its content at the end of the scope.

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kasmo::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/kasmo-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the XDG base directories at a temporary folder for the life of the scope.
class ScopedXdgHome {
 public:
  ScopedXdgHome() {
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
  }
  ~ScopedXdgHome() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path config_dir() const { return dir_.path() / "config" / "io.kasmo.desktop"; }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kasmo::testing
