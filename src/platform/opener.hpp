#pragma once
// Hands an address to the desktop so that its default handler opens it
// (normally the web browser).

#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace kasmo {

class Opener {
 public:
  virtual ~Opener() = default;
  // Both wait for the desktop to take the request.
  virtual Result<void> open_url(const std::string& url) = 0;
  // Shows the item in its folder in the file manager (the folder alone when
  // the file manager cannot point at the item).
  virtual Result<void> reveal(const std::filesystem::path& item) = 0;
};

std::shared_ptr<Opener> make_system_opener();

}  // namespace kasmo
