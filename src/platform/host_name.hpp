#pragma once
// The computer's name, as the sign-in names the device.

#include <memory>
#include <string>

#include "core/error.hpp"

namespace kasmo {

class HostName {
 public:
  virtual ~HostName() = default;
  // The host name as UTF-8 text.
  virtual Result<std::string> get() const = 0;
};

std::shared_ptr<HostName> make_system_host_name();

}  // namespace kasmo
