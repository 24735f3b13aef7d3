#pragma once
// Page origins of our framework's two local schemes.

#include <string_view>

namespace kasmo {

// The program's own page: the embedded interface is served under this origin.
inline constexpr std::string_view kAppScheme = "kasmo";
inline constexpr std::string_view kAppOrigin = "kasmo://localhost";
// Local files inside the asset scope.
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

}  // namespace kasmo
