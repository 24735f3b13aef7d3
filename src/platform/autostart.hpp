#pragma once
// Start at login: the system's registration that starts the program when the
// user logs in. Registered as shared state by this type.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kasmo {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the program's registration exists and is in force.
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

// The desktop's registration for the program `executable` (an absolute path)
// with `args`, named after `app_id` (an XDG autostart entry here).
std::unique_ptr<Autostart> make_system_autostart(std::string app_id, std::string display_name,
                                                 std::filesystem::path executable, std::vector<std::string> args);

// This process's own program file, links resolved.
Result<std::filesystem::path> current_executable();

}  // namespace kasmo
