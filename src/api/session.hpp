#pragma once
// The device session: the device token in the system's credential store.

#include <optional>
#include <string>

#include "platform/app_handle.hpp"

namespace kasmo {

// The stored token; nothing when none is stored or the store cannot be read.
std::optional<std::string> load_token(AppHandle& app);
// Deletes the stored token; failures are dropped.
void clear_token(AppHandle& app);
// Stores a new token in place of any earlier one; the store's error otherwise.
Result<void> store_token(AppHandle& app, const std::string& token);

}  // namespace kasmo
