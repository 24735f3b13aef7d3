/*
 * Reads, deletes and writes the device token through the app's CredentialStore state, looked up
 * with try_state. When no store is registered, reads give nothing, deletes do nothing and writes
 * fail with "no credential store".
 */
#include "api/session.hpp"

#include "api/commands.hpp"
#include "platform/credential_store.hpp"

namespace kasmo {

std::optional<std::string> load_token(AppHandle& app) {
  auto* store = app.try_state<CredentialStore>();
  if (!store) return std::nullopt;
  auto token = store->read();
  if (!token) return std::nullopt;
  return std::move(*token);
}

void clear_token(AppHandle& app) {
  if (auto* store = app.try_state<CredentialStore>()) (void)store->remove();
}

Result<void> store_token(AppHandle& app, const std::string& token) {
  auto* store = app.try_state<CredentialStore>();
  if (!store) return fail("no credential store");
  return store->write(token);
}

bool has_session(AppHandle& app) { return load_token(app).has_value(); }

}  // namespace kasmo
