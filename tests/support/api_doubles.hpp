#pragma once
// Doubles of the system services the service client uses: a fixed host name,
// an opener that records what it was asked to open, and a credential store
// that refuses every write.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/host_name.hpp"
#include "platform/opener.hpp"

namespace kasmo::testing {

class FixedHostName final : public HostName {
 public:
  explicit FixedHostName(std::string name) : name_(std::move(name)) {}
  Result<std::string> get() const override { return name_; }

 private:
  std::string name_;
};

class RecordingOpener final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    if (error_) return fail(*error_);
    return {};
  }
  // Recorded as "reveal:" and the path.
  Result<void> reveal(const std::filesystem::path& item) override { return open_url("reveal:" + item.string()); }
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> error_;
};

// Holds a secret but refuses to store another.
class ReadOnlyCredentialStore final : public CredentialStore {
 public:
  explicit ReadOnlyCredentialStore(std::optional<std::string> secret) : secret_(std::move(secret)) {}
  Result<std::optional<std::string>> read() override { return secret_; }
  Result<void> write(const std::string&) override { return fail("the keyring is locked"); }
  Result<void> remove() override { return fail("the keyring is locked"); }

 private:
  std::optional<std::string> secret_;
};

}  // namespace kasmo::testing
