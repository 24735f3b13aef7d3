/*
 * Checks the application context built from the embedded assets: the window and package settings,
 * the content security policy each page is served with, the updater's settings and key, and the
 * default window icon. base64_decode and directives turn the updater key and a policy header into
 * values the tests can compare. Each test builds its own context, so no test depends on another's
 * state.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "context/app_context.hpp"

namespace kasmo {
namespace {

// Decodes standard base64 with libsodium; a buffer as long as the input always holds the output,
// and any decoding error returns an empty string, which the tests treat as failure.
std::string base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(len);
  return out;
}

TEST(AppContext, BuiltInConfiguration) {
  AppContext ctx = build_app_context(embedded_assets());
  const AppConfig& c = ctx.config;
  EXPECT_EQ(c.product_name, "Kasmo");
  EXPECT_EQ(c.version, "0.3.1");
  EXPECT_EQ(c.identifier, "io.kasmo.desktop");
  EXPECT_EQ(c.identifier.size(), 16u);

  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kasmo");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 500);
  EXPECT_EQ(w.height, 780);
  EXPECT_EQ(w.min_width, 380);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar || w.incognito || w.zoom_hotkeys);

  EXPECT_EQ(c.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "media-src 'self' asset: asset://localhost");
  EXPECT_EQ(c.asset_scope, std::vector<std::string>{"$APPCACHE/audio/**"});

  EXPECT_EQ(ctx.package_info.name, "Kasmo");
  EXPECT_EQ(ctx.package_info.version_text(), "0.3.1");
  EXPECT_EQ(ctx.package_info.authors, "Kasmo");
  EXPECT_EQ(ctx.package_info.description, "Kasmo — toplantı kaydı (masaüstü)");
  EXPECT_EQ(ctx.package_info.crate_name, "kasmo-desktop");
}

// Directive name -> its sources, in the order written.
std::map<std::string, std::vector<std::string>> directives(std::string_view policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream parts{std::string(policy)};
  for (std::string part; std::getline(parts, part, ';');) {
    std::istringstream words(part);
    std::string name, source;
    words >> name;
    auto& sources = out[name];
    while (words >> source) sources.push_back(source);
  }
  return out;
}

TEST(AppContext, PagesAdmitTheMediaOriginInMediaSrcAndNowhereElse) {
  AppContext ctx = build_app_context(embedded_assets());
  auto page_policy = [&](std::string_view media_origin) {
    // The policy comes from serving the root page through the app protocol with the given media
    // origin.
    auto r = ctx.app_protocol(ProtocolRequest{"GET", "kasmo://localhost/", {}}, media_origin);
    for (const auto& [name, value] : r.headers)
      if (name == "Content-Security-Policy") return value;
    // An empty string when the header is missing, which parses to no directives.
    return std::string();
  };
  const std::string origin = "http://127.0.0.1:41234";
  auto with = directives(page_policy(origin));
  auto without = directives(page_policy(""));
  EXPECT_EQ(with["media-src"], (std::vector<std::string>{"'self'", "asset:", "asset://localhost", origin}));
  EXPECT_EQ(without["media-src"], (std::vector<std::string>{"'self'", "asset:", "asset://localhost"}));
  with.erase("media-src");
  without.erase("media-src");
  // Apart from media-src the two policies must be identical, so the origin appears nowhere else.
  EXPECT_EQ(with, without);
  EXPECT_EQ(with.size(), 5u);  // default, img, style, font and the page's script-src

  EXPECT_EQ(content_security_policy(origin), std::string(kContentSecurityPolicy) + " " + origin);
}

TEST(AppContext, UpdaterSettings) {
  AppContext ctx = build_app_context(embedded_assets());
  const Json plugins(ctx.config.plugins);
  const Json* updater = plugins.find("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(to_json_text(*updater->find("endpoints")), R"(["https://kasmo.io/download/latest.json"])");
  EXPECT_EQ(to_json_text(*updater->find("windows")), R"({"installMode":"passive"})");

  // 152 characters of base64 holding a two-line minisign public-key file.
  const std::string& pubkey = updater->find("pubkey")->as_string();
  // 152 base64 characters decode to 114 bytes: the comment line, a newline and the base64 key
  // line.
  EXPECT_EQ(pubkey.size(), 152u);
  std::string file = base64_decode(pubkey);
  ASSERT_FALSE(file.empty());
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u);
  std::string key_line = file.substr(nl + 1);
  if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
  std::string key = base64_decode(key_line);
  // 2 + 8 + 32 bytes: the "Ed" tag, an 8-byte key id and the 32-byte public key.
  ASSERT_EQ(key.size(), 42u);  // "Ed", key id, Ed25519 public key
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppContext, DefaultWindowIconIsTheProgramIcon) {
  AppContext ctx = build_app_context(embedded_assets());
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  const RgbaImage& icon = *ctx.default_window_icon;
  EXPECT_EQ(icon.width, 128u);
  EXPECT_EQ(icon.height, 128u);
  ASSERT_EQ(icon.rgba.size(), 128u * 128u * 4u);
  // Opaque brand colour in the middle of the top edge's inside, transparent corners.
  auto px = [&](unsigned x, unsigned y) { return &icon.rgba[(y * 128 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(px(64, 6)[3], 255);
}

}  // namespace
}  // namespace kasmo
