#include "lib/services.hpp"

namespace kasmo {

void register_system_services(const ServiceRegistrar& add) {
  (void)add;  // each service adds one line here: add_service<Interface>(add, make_...());
}

}  // namespace kasmo
