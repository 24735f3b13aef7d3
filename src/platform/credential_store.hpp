#pragma once
// One secret of the application kept by the system's credential store.

#include <memory>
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

// The device token's entry in the system's store: on Linux the Secret Service,
// under the application identifier as service and "device-token" as account.
std::shared_ptr<CredentialStore> make_system_credential_store();

}  // namespace kasmo
