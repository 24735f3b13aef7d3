/*
 * Keeps one optional secret in memory behind a mutex. read returns the secret, or an empty
 * optional when none is stored or after remove; write replaces it; no call ever fails.
 */
#pragma once
// A credential store held in memory, for tests and the command harness.

#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.hpp"

namespace kasmo::testing {

class MemoryCredentialStore final : public CredentialStore {
 public:
  MemoryCredentialStore() = default;
  explicit MemoryCredentialStore(std::string secret) : secret_(std::move(secret)) {}

  Result<std::optional<std::string>> read() override {
    std::lock_guard lock(mutex_);
    return secret_;
  }
  Result<void> write(const std::string& secret) override {
    std::lock_guard lock(mutex_);
    secret_ = secret;
    return {};
  }
  Result<void> remove() override {
    std::lock_guard lock(mutex_);
    secret_.reset();
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> secret_;
};

}  // namespace kasmo::testing
