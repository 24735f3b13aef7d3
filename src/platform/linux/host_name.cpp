/*
 * Supplies the machine's host name from gethostname behind the HostName interface, returned by a
 * shared-pointer factory.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/fs.hpp"
#include "platform/host_name.hpp"

namespace kasmo {

namespace {

class UnameHostName final : public HostName {
 public:
  Result<std::string> get() const override {
    char buf[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and gethostname may write only up to its next-to-last byte, so
    // strnlen always finds a terminator, even when the name is cut short.
    if (::gethostname(buf, sizeof buf - 1) != 0) return fail(errno_error(errno));
    return std::string(buf, ::strnlen(buf, sizeof buf));
  }
};

}  // namespace

std::shared_ptr<HostName> make_system_host_name() { return std::make_shared<UnameHostName>(); }

}  // namespace kasmo
