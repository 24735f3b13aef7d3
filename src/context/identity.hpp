#pragma once
// The application's identity, fixed in the program.

#include <string_view>

namespace kasmo {

// Reverse-domain identifier: the per-user folders end with it, and the device
// token's credential carries it as its service name.
inline constexpr std::string_view kApplicationIdentifier = "io.kasmo.desktop";
inline constexpr std::string_view kProductName = "Kasmo";

struct PackageVersion {
  unsigned major, minor, patch;
};
inline constexpr PackageVersion kPackageVersion{0, 3, 1};

}  // namespace kasmo
