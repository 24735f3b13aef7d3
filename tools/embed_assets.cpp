// kasmo-embed-assets DIST_DIR OUTPUT_CPP
//
// Turns the built interface into the C++ source that defines embedded_assets():
// every file under DIST_DIR, brotli-compressed, keyed by "/" + its relative
// path, with the SHA-256 hash of each script the pages load, for the policy.
// The output depends only on the files, and is left untouched when it would
// not change, so an unchanged interface recompiles nothing.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <sodium.h>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace fs = std::filesystem;

namespace kasmo {
namespace {

Result<std::string> brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return fmt::format("'sha256-{}'", b64);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The "src" values of the page's <script> tags.
std::vector<std::string> script_sources(std::string_view html) {
  std::string folded(html.size(), '\0');
  std::ranges::transform(html, folded.begin(), lower);
  std::vector<std::string> out;
  for (std::size_t at = folded.find("<script"); at != std::string::npos; at = folded.find("<script", at)) {
    std::size_t i = at + 7;
    if (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '/') {
      at = i;  // another tag, such as <scripts>
      continue;
    }
    while (i < html.size() && html[i] != '>') {
      if (is_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      std::size_t name_start = i;
      while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
      std::string_view name = std::string_view(folded).substr(name_start, i - name_start);
      while (i < html.size() && is_space(html[i])) ++i;
      if (i >= html.size() || html[i] != '=') continue;
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      std::string value;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i++];
        std::size_t end = html.find(quote, i);
        if (end == std::string_view::npos) end = html.size();
        value = html.substr(i, end - i);
        i = end + 1;
      } else {
        std::size_t start = i;
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
        value = html.substr(start, i - start);
      }
      if (name == "src") out.push_back(std::move(value));
    }
    at = i;
  }
  return out;
}

// The asset key a page's reference names, or nothing when it points elsewhere
// (another origin, a protocol-relative or data address).
std::optional<std::string> resolve_reference(std::string_view page_key, std::string_view ref) {
  ref = ref.substr(0, ref.find_first_of("?#"));
  if (ref.empty() || ref.starts_with("//")) return std::nullopt;
  if (auto colon = ref.find(':'); colon != std::string_view::npos && colon < ref.find('/')) return std::nullopt;
  std::string joined = ref.starts_with('/')
                           ? std::string(ref)
                           : std::string(page_key.substr(0, page_key.rfind('/') + 1)) + std::string(ref);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = std::min(joined.find('/', start), joined.size());
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string key;
  for (const auto& p : parts) key += "/" + p;
  return key;
}

// A C++ string literal, split over lines. Bytes other than plain printable
// characters become three-digit octal escapes, which never run into the next
// character the way hex escapes do.
std::string cpp_literal(std::string_view bytes, std::size_t line_width, std::string_view indent) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    std::string piece;
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      piece = static_cast<char>(c);
    } else {
      piece = fmt::format("\\{:03o}", c);
    }
    if (line + piece.size() > line_width) {
      out += fmt::format("\"\n{}\"", indent);
      line = 0;
    }
    out += piece;
    line += piece.size();
  }
  out += '"';
  return out;
}

struct Asset {
  std::string bytes;
  std::string compressed;
};

Result<std::string> generate(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return fail(fmt::format("{}: not a folder", dist.string()));

  std::map<std::string, Asset> assets;  // sorted keys keep the output stable
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto bytes = read_file(it->path());
    if (!bytes) return fail(AppError::wrap(it->path().string(), bytes.error()));
    auto compressed = brotli_compress(*bytes);
    if (!compressed) return fail(AppError::wrap(it->path().string(), compressed.error()));
    assets.emplace("/" + it->path().lexically_relative(dist).generic_string(),
                   Asset{std::move(*bytes), std::move(*compressed)});
  }
  if (ec) return fail(AppError::wrap(dist.string(), system_error(ec)));

  std::vector<std::string_view> pages;
  std::set<std::string> hashes;
  for (const auto& [key, asset] : assets) {
    if (!key.ends_with(".html")) continue;
    pages.push_back(key);
    for (const auto& src : script_sources(asset.bytes)) {
      auto target = resolve_reference(key, src);
      if (!target || !target->ends_with(".js")) continue;
      if (auto found = assets.find(*target); found != assets.end()) hashes.insert(script_hash(found->second.bytes));
    }
  }

  std::string out =
      "// Generated by kasmo-embed-assets from the built interface; do not edit.\n"
      "#include \"context/assets.hpp\"\n\n"
      "namespace kasmo {\n"
      "namespace {\n\n"
      "using namespace std::string_view_literals;\n\n";
  std::size_t n = 0;
  for (const auto& [key, asset] : assets) {
    out += fmt::format("// {}: {} bytes, {} compressed\n", key, asset.bytes.size(), asset.compressed.size());
    out += fmt::format("constexpr std::string_view kAsset{} =\n    {}sv;\n\n", n++,
                       cpp_literal(asset.compressed, 100, "    "));
  }
  if (!assets.empty()) {
    out += "constexpr AssetEntry kEntries[] = {\n";
    n = 0;
    for (const auto& [key, asset] : assets) {
      out += fmt::format("    {{{}sv, kAsset{}}},\n", cpp_literal(key, 1000, ""), n++);
    }
    out += "};\n\n";
  }
  if (!hashes.empty()) {
    out += "constexpr CspHash kAllPages[] = {\n";
    for (const auto& h : hashes) out += fmt::format("    {{CspHash::Kind::Script, {}sv}},\n", cpp_literal(h, 1000, ""));
    out += "};\n\n";
  }
  if (!pages.empty()) {
    // No page has hashes of its own: its scripts are all in the list for every page.
    out += "constexpr PageHashes kByPage[] = {\n";
    for (auto page : pages) out += fmt::format("    {{{}sv, {{}}}},\n", cpp_literal(page, 1000, ""));
    out += "};\n\n";
  }
  out += fmt::format(
      "constexpr EmbeddedAssets kAssets{{{}, {}, {}}};\n\n"
      "}}  // namespace\n\n"
      "const EmbeddedAssets& embedded_assets() {{ return kAssets; }}\n\n"
      "}}  // namespace kasmo\n",
      assets.empty() ? "{}" : "kEntries", hashes.empty() ? "{}" : "kAllPages", pages.empty() ? "{}" : "kByPage");
  return out;
}

Result<void> write_if_changed(const fs::path& path, std::string_view text) {
  if (auto old = read_file(path); old && *old == text) return {};
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(system_error(ec));
  return write_file_replace(path, text);
}

}  // namespace
}  // namespace kasmo

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kasmo-embed-assets DIST_DIR OUTPUT_CPP\n");
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "kasmo-embed-assets: libsodium did not start\n");
    return 1;
  }
  auto source = kasmo::generate(argv[1]);
  auto written =
      source ? kasmo::write_if_changed(argv[2], *source) : kasmo::Result<void>(std::unexpected(source.error()));
  if (!written) {
    std::fprintf(stderr, "kasmo-embed-assets: %s\n", written.error().text().c_str());
    return 1;
  }
  return 0;
}
