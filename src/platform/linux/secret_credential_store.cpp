// The device token in the Secret Service (GNOME Keyring, KWallet and the like).

#include <libsecret/secret.h>

#include <string>

#include "context/identity.hpp"
#include "core/utf8.hpp"
#include "platform/credential_store.hpp"

namespace kasmo {

namespace {

constexpr const char* kAccount = "device-token";

// The schema is built once, on the first call, and its address stays valid for every later call;
// the null entry ends the attribute list, and lookups match on the "service" and "account"
// attributes.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {kApplicationIdentifier.data(),
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership of the GError.
AppError store_error(GError* error) {
  // With no GError, or one without a message, the generic text is used; write relies on this when
  // the store returns false without setting an error.
  AppError e(error && error->message ? error->message : "credential store failure");
  if (error) g_error_free(error);
  return e;
}

class SecretCredentialStore final : public CredentialStore {
 public:
  // A missing item and a secret that is not valid UTF-8 both come back as an empty optional, so
  // the caller treats them alike as "no token"; only a GError fails.
  Result<std::optional<std::string>> read() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "service",
                                                kApplicationIdentifier.data(), "account", kAccount, nullptr);
    if (error) return fail(store_error(error));
    if (!secret) return std::optional<std::string>();
    // The text is copied before the libsecret buffer is freed.
    std::string text(secret);
    secret_password_free(secret);
    if (!is_valid_utf8(text)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
  }

  Result<void> write(const std::string& secret) override {
    // Built once, for example "device-token." followed by the application identifier.
    static const std::string label = std::string(kAccount) + "." + std::string(kApplicationIdentifier);
    // The store takes a C string: a NUL would silently cut the secret short.
    if (secret.find('\0') != std::string::npos) return fail("the secret holds a NUL character");
    GError* error = nullptr;
    gboolean ok =
        secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                   &error, "service", kApplicationIdentifier.data(), "account", kAccount, nullptr);
    // A false result without a GError still fails, with the generic message from store_error.
    if (error || !ok) return fail(store_error(error));
    return {};
  }

  Result<void> remove() override {
    GError* error = nullptr;
    // The returned flag is ignored: clearing when no item matches is no error here, and only a
    // GError fails.
    secret_password_clear_sync(token_schema(), nullptr, &error, "service", kApplicationIdentifier.data(), "account",
                               kAccount, nullptr);
    if (error) return fail(store_error(error));
    return {};
  }
};

}  // namespace

// Each store made here reads, writes and removes the same item, found by the same two attributes.
std::shared_ptr<CredentialStore> make_system_credential_store() { return std::make_shared<SecretCredentialStore>(); }

}  // namespace kasmo
