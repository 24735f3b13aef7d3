/*
 * Registers this system's implementation of each service under its interface type, one add_service
 * call per service.
 */
#include "lib/services.hpp"

#include "context/identity.hpp"
#include "platform/audio_host.hpp"
#include "platform/credential_store.hpp"
#include "platform/host_name.hpp"
#include "platform/keep_awake.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"

namespace kasmo {

void register_system_services(const ServiceRegistrar& add) {
  add_service<AudioHost>(add, make_system_audio_host());
  add_service<KeepAwake>(add, make_system_keep_awake());
  add_service<CredentialStore>(add, make_system_credential_store());
  add_service<HostName>(add, make_system_host_name());
  add_service<Opener>(add, make_system_opener());
  // The notifier is the only service given a parameter, the product name.
  add_service<Notifier>(add, make_system_notifier(std::string(kProductName)));
  (void)add;  // each service adds one line here: add_service<Interface>(add, make_...());
}

}  // namespace kasmo
