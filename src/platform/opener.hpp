#pragma once
// Hands an address to the desktop so that its default handler opens it
// (normally the web browser).

#include <memory>
#include <string>

#include "core/error.hpp"

namespace kasmo {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void> open_url(const std::string& url) = 0;
};

std::shared_ptr<Opener> make_system_opener();

}  // namespace kasmo
