#pragma once
// The built-in application configuration and the context the framework builds
// the application from.

#include <string>
#include <string_view>

#include "context/assets.hpp"
#include "platform/app_context.hpp"

namespace kasmo {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "media-src 'self' asset: asset://localhost";
// The policy a page is served under: the configured one with `media_origin`,
// the loopback origin that serves cached audio to the page's media element,
// added to media-src (nothing added when it is empty).
std::string content_security_policy(std::string_view media_origin);
inline constexpr std::string_view kAssetScope = "$APPCACHE/audio/**";
inline constexpr std::string_view kUpdaterEndpoint = "https://kasmo.io/download/latest.json";
// The minisign public key that verifies downloaded updates (base64 of the key file).
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTkxODczMDZERDBFODU4MgpSV1NDaFE3ZEJuTVk2WktTOWV4ZFlXVnU1VWpa"
    "YlhPcmxlQ3RrSzdscXFhaC9rcXpPSXJkQnNLawo=";

// Assembles the whole context from the built-in values and the asset table.
// Runs once, on the context thread that start-up makes for it.
AppContext build_app_context(const EmbeddedAssets& assets);

}  // namespace kasmo
