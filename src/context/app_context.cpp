/*
 * Assembles the framework's application context from values fixed in the program: the main window,
 * policy, asset scope, updater, build and bundle settings, the package description and the window
 * icon. It also installs the callbacks the framework calls later: the two local scheme handlers, a
 * file opener for the asset cache, and the page-call and opener gates. The asset provider and the
 * page-access table are each built once here and shared through `shared_ptr` captures, so they
 * live as long as any copy of the callbacks that use them.
 */
#include "context/app_context.hpp"

#include <memory>

#include "context/identity.hpp"
#include "context/permissions.hpp"
#include "context/protocols.hpp"
#include "platform/image.hpp"

namespace kasmo {

// The program's own icon, compiled in from icons/.
std::span<const std::uint8_t> program_icon_png();

namespace {

// Only these fields are set; the window is resizable down to 380 by 560.
WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Kasmo";
  w.width = 500;
  w.height = 780;
  w.min_width = 380;
  w.min_height = 560;
  return w;  // everything else keeps the framework's defaults
}

// Produces {"updater": {"endpoints": [...], "pubkey": ..., "windows": {"installMode":
// "passive"}}}, the updater plugin's section of the plugin settings.
JsonObject updater_settings() {
  JsonObject updater{
      {"endpoints", Json(JsonArray{Json(kUpdaterEndpoint)})},
      {"pubkey", Json(kUpdaterPublicKey)},
      {"windows", Json(JsonObject{{"installMode", Json("passive")}})},
  };
  return JsonObject{{"updater", Json(std::move(updater))}};
}

JsonObject build_settings() {
  return JsonObject{
      {"devUrl", Json("http://localhost:1420/")},
      {"frontendDist", Json("../dist")},
  };
}

// The icon files are listed by their paths relative to the project, in this order.
JsonObject bundle_settings() {
  JsonArray icons;
  for (const char* i :
       {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"})
    icons.emplace_back(i);
  return JsonObject{{"icon", Json(std::move(icons))}};
}

}  // namespace

// The media origin goes at the end of the policy, which is media-src's place.
static_assert(kContentSecurityPolicy.substr(kContentSecurityPolicy.rfind("; ") + 2).starts_with("media-src "));

std::string content_security_policy(std::string_view media_origin) {
  std::string policy(kContentSecurityPolicy);
  if (!media_origin.empty()) {
    policy += ' ';
    policy += media_origin;
  }
  return policy;
}

AppContext build_app_context(const EmbeddedAssets& assets) {
  AppContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = "0.3.1";
  c.identifier = std::string(kApplicationIdentifier);
  c.windows.push_back(main_window());
  // The stored policy carries no media origin; each page response gets one from
  // `content_security_policy` in the app protocol handler below.
  c.csp = std::string(kContentSecurityPolicy);
  c.asset_scope.emplace_back(kAssetScope);
  c.plugins = updater_settings();
  c.build = build_settings();
  c.bundle = bundle_settings();

  ctx.package_info = PackageInfo{"Kasmo",
                                 kPackageVersion.major,
                                 kPackageVersion.minor,
                                 kPackageVersion.patch,
                                 "Kasmo",
                                 "Kasmo — toplantı kaydı (masaüstü)",
                                 "kasmo-desktop"};
  ctx.default_window_icon = decode_png(program_icon_png());

  auto provider = std::make_shared<AssetProvider>(assets);
  // The policy is rebuilt on every request from the media origin passed in, so a change of that
  // origin reaches the next page served.
  ctx.app_protocol = [provider](const ProtocolRequest& req, std::string_view media_origin) {
    return serve_app_protocol(*provider, content_security_policy(media_origin), req);
  };
  ctx.asset_protocol = [](const std::filesystem::path& cache_dir, const ProtocolRequest& req) {
    return serve_asset_protocol(cache_dir, req);
  };
  ctx.open_asset = [](const std::filesystem::path& cache_dir, std::string_view encoded_path) {
    return open_asset_file(cache_dir, encoded_path);
  };

  // The permission manifests are expanded here, once; a grant that fails to resolve ends the
  // program inside `build_page_access_table` rather than returning.
  auto table = std::make_shared<PageAccessTable>(build_page_access_table(build_permission_manifests()));
  ctx.command_gate = [table](std::string_view command, std::string_view label, std::string_view origin) {
    return check_page_call(*table, command, label, origin);
  };
  ctx.opener_gate = [table](std::string_view url, std::optional<std::string_view> with) {
    return check_opener_url(*table, url, with);
  };
  return ctx;
}

}  // namespace kasmo
