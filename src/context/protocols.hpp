#pragma once
// What the program's two URI schemes answer: the app protocol serves the
// embedded interface under its policy, the asset protocol serves the cached
// meeting audio, with ranges, to the page.

#include <filesystem>
#include <string>
#include <string_view>

#include "context/assets.hpp"
#include "platform/protocol.hpp"

namespace kasmo {

// Answers a request to the page's origin from the asset table. `configured_csp`
// is the configured policy; pages get it with their script and style sources.
ProtocolResponse serve_app_protocol(const AssetProvider& assets, std::string_view configured_csp,
                                    const ProtocolRequest& request);

// Answers a request for a local file; only files under `cache_dir`/audio (the
// application cache folder's audio cache) are served.
ProtocolResponse serve_asset_protocol(const std::filesystem::path& cache_dir, const ProtocolRequest& request);

// Opens the file that an asset address names, under the asset protocol's
// scope and with its content type. `encoded_path` is the address's path after
// its leading "/", still percent-encoded: the file's absolute path.
AssetOpening open_asset_file(const std::filesystem::path& cache_dir, std::string_view encoded_path);

// The content type of a body whose leading bytes are `body_head`, served under
// `path`: by the bytes' signature first, else by the path's extension.
std::string content_type_for(std::string_view body_head, std::string_view path);

// Where a page asks for a fresh nonce in a script or style tag.
inline constexpr std::string_view kScriptNonceMarker = "__KASMO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNonceMarker = "__KASMO_STYLE_NONCE__";

}  // namespace kasmo
