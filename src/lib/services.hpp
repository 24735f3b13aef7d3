#pragma once
// The system services that commands reach through the shared state by their
// interface type: this system's real implementations.

#include <functional>
#include <memory>
#include <typeindex>

namespace kasmo {

using ServiceRegistrar = std::function<void(std::type_index, std::shared_ptr<void>)>;

template <class Interface>
void add_service(const ServiceRegistrar& add, std::shared_ptr<Interface> service) {
  add(std::type_index(typeid(Interface)), std::move(service));
}

// Registers every system service. Start-up calls it, and so does the command harness.
void register_system_services(const ServiceRegistrar& add);

}  // namespace kasmo
