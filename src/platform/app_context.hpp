#pragma once
// The application context that the framework builds the application from:
// the built-in configuration, the page's protocols and the gate of its calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/protocol.hpp"

namespace kasmo {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a page of the app protocol
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys = false;
  bool drag_drop = true;
  bool incognito = false;
};

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, top row first
  std::uint32_t width = 0, height = 0;
};

struct PackageInfo {
  std::string name;
  unsigned major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string crate_name;
  std::string version_text() const;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::vector<std::string> asset_scope;  // patterns such as "$APPCACHE/audio/**"
  JsonObject plugins;                    // plugin name -> its settings
  // Build and packaging settings, carried for the tools only.
  JsonObject build;
  JsonObject bundle;
};

struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  std::optional<RgbaImage> default_window_icon;
  // Serves the program's own page (the app protocol) from the embedded assets.
  // `media_origin` is the framework's loopback origin for the page's media
  // element ("http://127.0.0.1:PORT"), which the pages' policy admits; empty
  // when there is none.
  std::function<ProtocolResponse(const ProtocolRequest&, std::string_view media_origin)> app_protocol;
  // Serves local files inside the asset scope, given the application cache
  // folder that "$APPCACHE" stands for; run off the main thread.
  std::function<ProtocolResponse(const std::filesystem::path& app_cache_dir, const ProtocolRequest&)> asset_protocol;
  // Opens a file inside the asset scope by the path of its asset address (after
  // the leading "/", still percent-encoded), for the loopback media origin,
  // which streams it; under the asset protocol's rules.
  std::function<AssetOpening(const std::filesystem::path& app_cache_dir, std::string_view encoded_path)> open_asset;
  // Decides whether a page may make a call: nothing when it may, else the refusal text.
  std::function<Result<void>(std::string_view command, std::string_view window_label, std::string_view origin)>
      command_gate;
  // The opener's URL scope.
  // `with`: the program the call names to open it with, if any.
  std::function<Result<void>(std::string_view url, std::optional<std::string_view> with)> opener_gate;
};

}  // namespace kasmo
