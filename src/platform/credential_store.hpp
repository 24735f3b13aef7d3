#pragma once
// One secret of the application kept by the system's credential store.

#include <optional>
#include <string>

#include "core/error.hpp"

namespace kasmo {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, nothing when none is stored.
  virtual Result<std::optional<std::string>> read() = 0;
  virtual Result<void> write(const std::string& secret) = 0;
  // Removing a secret that is not there succeeds.
  virtual Result<void> remove() = 0;
};

}  // namespace kasmo
