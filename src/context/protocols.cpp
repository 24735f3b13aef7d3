/*
 * Answers two URL schemes from the embedded browser: the app origin, which serves bundled assets
 * and rewrites HTML pages with fresh nonces and a matching Content-Security-Policy, and the asset
 * origin, which serves files from the "audio" folder under the cache directory as whole files or
 * byte ranges. An app request is turned into a path, decoded and tried against up to four asset
 * keys in turn. An asset request is decoded, checked as text, opened, then checked again against
 * the folder as the system resolves it, before it is sniffed and read. Content types come from
 * leading-byte signatures first and the path's extension after. Every response starts from
 * answer(), so each carries the app origin as Access-Control-Allow-Origin.
 */
#include "context/protocols.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "context/origins.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;

// How many leading bytes of a body are sniffed; the deepest signature below, at offset 257, needs
// 262 bytes and fits well within this.
constexpr std::size_t kSniffLength = 8192;
// The most file bytes a single range response carries, summed over all its parts.
constexpr std::uint64_t kMaxRangeBytes = 1'024'000;

// Only A to Z change, so UTF-8 bytes and other bytes pass through and the result does not depend
// on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first, so equal lengths are guaranteed before the byte-by-byte case-folded
  // comparison.
  return a.size() == b.size() && std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Returns the value of the first header whose name matches without regard to ASCII case; any later
// header with the same name is ignored.
std::optional<std::string_view> header(const ProtocolRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The path of `uri` under `origin`, query and fragment cut off; empty for an
// address under another origin.
std::string_view path_under(std::string_view uri, std::string_view origin) {
  // Query and fragment are cut before the origin test: with origin O, "O/a/b?x=1#y" gives "/a/b",
  // and "O" alone gives an empty path.
  uri = uri.substr(0, uri.find_first_of("?#"));
  if (!uri.starts_with(origin)) return {};
  uri.remove_prefix(origin.size());
  // "kasmo://localhostile/..." is another host, not a path of ours.
  if (!uri.empty() && uri.front() != '/') return {};
  return uri;
}

// Returns -1 for any character that is not a hex digit, which percent_decode uses to leave
// malformed escapes alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" with two hex digits becomes that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decoding is a single pass, so "%2541" yields "%41" and not "A"; a "%" with fewer than two
    // characters after it, or with a non-hex digit, is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "/" followed by the parts of `s` joined with "/"; "/" and "\" both separate
// parts and empty parts are dropped.
std::string asset_key(std::string_view s) {
  // Example: "a\\b//c" becomes "/a/b/c", and an empty or all-separator input becomes "/". The loop
  // runs up to and including s.size() so the final part after the last separator is taken.
  std::string key;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = std::min(s.find_first_of("/\\", start), s.size());
    if (end > start) {
      key += '/';
      key += s.substr(start, end - start);
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

void random_bytes(void* out, std::size_t size) {
  // The function-local static runs sodium_init once, on the first call, before any random bytes
  // are drawn; its result is not checked.
  [[maybe_unused]] static const bool ready = sodium_init() >= 0;
  randombytes_buf(out, size);
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_bytes(&v, sizeof v);
  return v;
}

// Replaces each occurrence of `marker` in `body` by a fresh random number; the numbers made.
std::vector<std::string> fill_nonces(std::string& body, std::string_view marker) {
  std::vector<std::string> nonces;
  // Searching resumes after the inserted number, so digits just written are never scanned again
  // and each occurrence gets its own number.
  for (std::size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at)) {
    nonces.push_back(std::to_string(random_u64()));
    body.replace(at, marker.size(), nonces.back());
    at += nonces.back().size();
  }
  return nonces;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on ";" and then on blanks: the first word names the directive and the remaining words are
// its sources. "default-src 'self'; ; img-src *" gives two directives; empty parts are dropped,
// and repeated names are kept in their order.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = std::min(policy.find(';', start), policy.size());
    std::string_view text = policy.substr(start, end - start);
    Directive d;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && is_blank(text[i])) ++i;
      std::size_t word = i;
      while (i < text.size() && !is_blank(text[i])) ++i;
      if (i == word) break;
      if (d.name.empty()) {
        d.name = text.substr(word, i - word);
      } else {
        d.sources.emplace_back(text.substr(word, i - word));
      }
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    start = end + 1;
  }
  return out;
}

void extend_directive(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& nonces,
                      const std::vector<std::string_view>& hashes) {
  // With no nonces and no hashes the directive is left exactly as configured, and it is not
  // created if missing.
  if (nonces.empty() && hashes.empty()) return;
  // Only the first directive with this name is extended; a missing one is appended after all the
  // configured directives.
  auto it = std::ranges::find(policy, name, &Directive::name);
  if (it == policy.end()) {
    policy.push_back({std::string(name), {}});
    it = std::prev(policy.end());
  }
  // 'self' is added at most once, then the nonces, then the hashes. With no script-src configured
  // and one nonce 42, the result is "script-src 'self' 'nonce-42'".
  if (std::ranges::find(it->sources, "'self'") == it->sources.end()) it->sources.emplace_back("'self'");
  for (const auto& n : nonces) it->sources.push_back(fmt::format("'nonce-{}'", n));
  for (auto h : hashes) it->sources.emplace_back(h);
}

// Rewrites `body` in place, replacing its nonce markers, and returns the policy text with
// directives joined by "; ". An empty configured policy with no markers and no hashes gives an
// empty string.
std::string page_policy(std::string_view configured, const std::vector<CspHash>& hashes, std::string& body) {
  auto policy = parse_policy(configured);
  std::vector<std::string_view> script_hashes, style_hashes;
  // Hashes of any kind other than Script are placed with the styles.
  for (const auto& h : hashes) (h.kind == CspHash::Kind::Script ? script_hashes : style_hashes).push_back(h.value);
  extend_directive(policy, "script-src", fill_nonces(body, kScriptNonceMarker), script_hashes);
  extend_directive(policy, "style-src", fill_nonces(body, kStyleNonceMarker), style_hashes);
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

// --- content type ------------------------------------------------------------

struct BytePattern {
  // A default-built pattern has empty bytes and so matches anything; signatures use it when they
  // have no second pattern.
  constexpr BytePattern() = default;
  constexpr BytePattern(std::size_t offset, std::string_view bytes, std::string_view mask = {})
      : offset(offset), bytes(bytes), mask(mask) {}

  std::size_t offset = 0;
  std::string_view bytes;  // empty: matches anything
  std::string_view mask;   // empty: every bit counts
};

struct Signature {
  BytePattern first;
  BytePattern second;
  std::string_view type;
};

// Each head byte is masked and then compared with the pattern byte, so pattern bytes must already
// be in masked form. For example, with mask 0xE6 and pattern 0xE2, a head byte 0xE3 matches
// because 0xE3 & 0xE6 is 0xE2. A head too short to reach offset plus length never matches.
bool matches(std::string_view head, const BytePattern& p) {
  if (p.bytes.empty()) return true;
  if (head.size() < p.offset + p.bytes.size()) return false;
  for (std::size_t i = 0; i < p.bytes.size(); ++i) {
    auto m = p.mask.empty() ? 0xFF : static_cast<unsigned char>(p.mask[i]);
    if ((static_cast<unsigned char>(head[p.offset + i]) & m) != static_cast<unsigned char>(p.bytes[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// First match wins, so the narrower forms of a container come before the general one.
constexpr Signature kSignatures[] = {
    // executables
    {{0, "MZ"}, {}, "application/vnd.microsoft.portable-executable"},
    {{0,
      "\x7F"
      "ELF"},
     {},
     "application/x-executable"},
    {{0, "\xCF\xFA\xED\xFE"}, {}, "application/x-mach-binary"},
    {{0, "\xCE\xFA\xED\xFE"}, {}, "application/x-mach-binary"},
    {{0, "\0asm"sv}, {}, "application/wasm"},
    // archives
    {{0, "PK\x03\x04"}, {}, "application/zip"},
    {{0, "PK\x05\x06"}, {}, "application/zip"},
    {{0, "PK\x07\x08"}, {}, "application/zip"},
    {{0, "\x1F\x8B"}, {}, "application/gzip"},
    {{0, "BZh"}, {}, "application/x-bzip2"},
    {{0,
      "\xFD"
      "7zXZ\0"sv},
     {},
     "application/x-xz"},
    {{0, "7z\xBC\xAF\x27\x1C"}, {}, "application/x-7z-compressed"},
    {{0, "Rar!\x1A\x07"}, {}, "application/vnd.rar"},
    {{0, "\x28\xB5\x2F\xFD"}, {}, "application/zstd"},
    {{0, "MSCF"}, {}, "application/vnd.ms-cab-compressed"},
    {{257, "ustar"}, {}, "application/x-tar"},
    // images
    {{0, "\x89PNG\r\n\x1A\n"}, {}, "image/png"},
    {{0, "\xFF\xD8\xFF"}, {}, "image/jpeg"},
    {{0, "GIF87a"}, {}, "image/gif"},
    {{0, "GIF89a"}, {}, "image/gif"},
    {{0, "RIFF"}, {8, "WEBP"}, "image/webp"},
    {{0, "BM"}, {}, "image/bmp"},
    {{0, "\0\0\1\0"sv}, {}, "image/vnd.microsoft.icon"},
    {{0, "II*\0"sv}, {}, "image/tiff"},
    {{0, "MM\0*"sv}, {}, "image/tiff"},
    {{0, "8BPS"}, {}, "image/vnd.adobe.photoshop"},
    {{4, "ftypavif"}, {}, "image/avif"},
    {{4, "ftypheic"}, {}, "image/heic"},
    {{4, "ftypheix"}, {}, "image/heic"},
    // audio
    {{0, "ID3"}, {}, "audio/mpeg"},
    {{0, "\xFF\xE2", "\xFF\xE6"}, {}, "audio/mpeg"},  // MPEG frame sync, layer III
    {{0, "\xFF\xE4", "\xFF\xE6"}, {}, "audio/mpeg"},  // layer II
    {{0, "\xFF\xE6", "\xFF\xE6"}, {}, "audio/mpeg"},  // layer I
    {{0, "\xFF\xF0", "\xFF\xF6"}, {}, "audio/aac"},   // ADTS
    {{0, "RIFF"}, {8, "WAVE"}, "audio/x-wav"},
    {{0, "OggS"}, {}, "audio/ogg"},
    {{4, "ftypM4A "}, {}, "audio/m4a"},
    {{0, "fLaC"}, {}, "audio/x-flac"},
    {{0, "MThd"}, {}, "audio/midi"},
    {{0, "FORM"}, {8, "AIFF"}, "audio/aiff"},
    {{0, "FORM"}, {8, "AIFC"}, "audio/aiff"},
    {{0, "#!AMR"}, {}, "audio/amr"},
    // video
    {{4, "ftypqt  "}, {}, "video/quicktime"},
    {{4, "ftyp3gp"}, {}, "video/3gpp"},
    {{4, "ftyp"}, {}, "video/mp4"},
    {{0, "\x1A\x45\xDF\xA3"}, {}, "video/webm"},
    {{0, "RIFF"}, {8, "AVI "}, "video/x-msvideo"},
    {{0, "FLV\x01"}, {}, "video/x-flv"},
    {{0, "\0\0\1\xBA"sv}, {}, "video/mpeg"},
    {{0, "\0\0\1\xB3"sv}, {}, "video/mpeg"},
    {{0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"}, {}, "video/x-ms-asf"},
    // documents
    {{0, "%PDF-"}, {}, "application/pdf"},
    {{0, "{\\rtf"}, {}, "application/rtf"},
    {{0, "%!PS"}, {}, "application/postscript"},
    {{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"}, {}, "application/x-ole-storage"},
    {{0, "SQLite format 3\0"sv}, {}, "application/vnd.sqlite3"},
    // fonts
    {{0, "wOFF"}, {}, "font/woff"},
    {{0, "wOF2"}, {}, "font/woff2"},
    {{0, "\0\1\0\0"sv}, {}, "font/ttf"},
    {{0, "OTTO"}, {}, "font/otf"},
    {{0, "ttcf"}, {}, "font/collection"},
};

// Openings of an HTML document; each must be followed by a blank or ">".
constexpr std::string_view kHtmlOpenings[] = {
    "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
    "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--",
};

// Leading blanks are skipped. The opening is matched without regard to case and must be followed
// by a space or ">" only, so "  <P>" matches. For "<body>", the earlier "<b" entry fails on 'o'
// and "<body" then matches.
bool looks_like_html(std::string_view head) {
  while (!head.empty() && is_blank(head.front())) head.remove_prefix(1);
  for (auto opening : kHtmlOpenings) {
    if (head.size() > opening.size() && iequals(head.substr(0, opening.size()), opening) &&
        (head[opening.size()] == ' ' || head[opening.size()] == '>')) {
      return true;
    }
  }
  return false;
}

// Binary signatures are tried before the HTML test; the first table entry whose two patterns both
// match decides the type.
std::optional<std::string_view> sniff(std::string_view head) {
  for (const auto& s : kSignatures) {
    if (matches(head, s.first) && matches(head, s.second)) return s.type;
  }
  if (looks_like_html(head)) return "text/html";
  return std::nullopt;
}

struct Extension {
  std::string_view ending;
  std::string_view type;
};

constexpr Extension kExtensions[] = {
    {"bin", "application/octet-stream"},
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
};

// --- responses ----------------------------------------------------------------

ProtocolResponse answer(int status) {
  // Error responses go through here too, so every response, refusals included, carries the
  // cross-origin header.
  ProtocolResponse r;
  r.status = status;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  return r;
}

// Always status 500, with the error's text as a plain-text body.
ProtocolResponse error_answer(const AppError& error) {
  auto r = answer(500);
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = error.text();
  return r;
}

// --- the asset protocol's file --------------------------------------------------

// Whether `path` names something below `root`, part by part, without
// resolving links; a ".." part anywhere is refused before this.
bool lexically_inside(const fs::path& path, const fs::path& root) {
  // Every non-empty part of the normalised root must equal the path's part at the same position,
  // and at least one non-empty part must follow. With root "/c/audio", "/c/audio/x.mp3" is inside,
  // while "/c/audio" itself and "/c/audiox/y" are not.
  auto p = path.lexically_normal();
  auto r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue;  // the empty last part of a root ending in "/"
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  return std::any_of(pi, p.end(), [](const fs::path& part) { return !part.empty(); });
}

// Works on the raw text, splitting on both "/" and "\", so "a\\..\\b" is caught even though the
// system treats "\" as an ordinary character.
bool has_dot_dot_part(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// 16 random bytes written as 32 lowercase hex digits.
std::string random_boundary() {
  std::array<unsigned char, 16> bytes;
  random_bytes(bytes.data(), bytes.size());
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

ProtocolResponse serve_range(const AssetFile& file, std::string_view range_header) {
  const std::uint64_t length = file.length();
  // The ranges headers are added before parsing, so a 416 response carries them as well.
  auto r = answer(206);
  r.headers.emplace_back("accept-ranges", "bytes");
  r.headers.emplace_back("access-control-expose-headers", "content-range");
  auto ranges = parse_byte_ranges(range_header, length);
  if (!ranges) {
    r.status = 416;
    r.headers.emplace_back("content-range", fmt::format("bytes */{}", length));
    return r;
  }
  // Each answer carries at most kMaxRangeBytes of the file, whatever was asked:
  // ends are cut, and ranges past the budget are left out.
  std::uint64_t budget = kMaxRangeBytes;
  std::vector<ByteRange> parts;
  for (auto range : *ranges) {
    if (budget == 0) break;
    // Example: ranges 0-999999 and 2000000-2099999. The first is kept whole, leaving a budget of
    // 24000; the second is cut to 2000000-2023999, which uses up the budget; any further ranges
    // are dropped.
    range.last = std::min(range.last, range.first + budget - 1);
    budget -= range.last - range.first + 1;
    parts.push_back(range);
  }

  // A single part is sent as a plain body with a content-range header; otherwise the parts are
  // wrapped in a multipart/byteranges body.
  if (parts.size() == 1) {
    auto bytes = file.read(parts[0].first, parts[0].last - parts[0].first + 1);
    if (!bytes) return error_answer(bytes.error());
    r.headers.emplace_back("Content-Type", file.content_type());
    r.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", parts[0].first, parts[0].last, length));
    r.body = std::move(*bytes);
    return r;
  }

  auto boundary = random_boundary();
  r.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
  for (const auto& part : parts) {
    auto bytes = file.read(part.first, part.last - part.first + 1);
    if (!bytes) return error_answer(bytes.error());
    // Each part is a boundary line, its own type and range headers, a blank line, the bytes and a
    // CRLF; a closing "--boundary--" line ends the body.
    r.body += fmt::format("--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary,
                          file.content_type(), part.first, part.last, length);
    r.body += *bytes;
    r.body += "\r\n";
  }
  r.body += fmt::format("--{}--\r\n", boundary);
  return r;
}

}  // namespace

std::string content_type_for(std::string_view body_head, std::string_view path) {
  // Paths ending in ".svg" skip sniffing, so the extension table gives image/svg+xml. The
  // extension is the text after the last dot anywhere in the path, matched with case, so
  // "dir.v1/file" yields "v1/file". Unknown extensions fall back to text/html.
  if (!path.ends_with(".svg")) {
    if (auto type = sniff(body_head); type && *type != "text/plain") return std::string(*type);
  }
  auto dot = path.rfind('.');
  auto ending = dot == std::string_view::npos ? path : path.substr(dot + 1);
  auto it = std::ranges::find(kExtensions, ending, &Extension::ending);
  return std::string(it == std::end(kExtensions) ? "text/html" : it->type);
}

ProtocolResponse serve_app_protocol(const AssetProvider& assets, std::string_view configured_csp,
                                    const ProtocolRequest& request) {
  // The trailing "/" is cut before decoding and the leading "/" after it. "/docs/" thus tries
  // "/docs", "/docs.html", "/docs/index.html" and finally "/index.html".
  std::string_view raw = path_under(request.uri, kAppOrigin);
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const std::string candidates[] = {asset_key(path), asset_key(path + ".html"), asset_key(path + "/index.html"),
                                    "/index.html"};
  std::optional<std::string> found;
  std::string_view key;
  for (const auto& candidate : candidates) {
    if ((found = assets.get(candidate))) {
      key = candidate;
      break;
    }
  }
  // Only when even "/index.html" is absent: status 500 with the decoded path in a plain-text body.
  if (!found) {
    auto r = answer(500);
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = "asset not found: " + path;
    return r;
  }

  auto r = answer(200);
  std::string policy;
  // A page is decided by the key that was found, so an index fallback is a page too. Its body goes
  // through utf8_lossy before nonces are filled in, and the policy must be built before the body
  // is sniffed, since filling the nonces changes the body.
  bool page = key.ends_with(".html");
  if (page) {
    r.body = utf8_lossy(*found);
    policy = page_policy(configured_csp, assets.hashes(key), r.body);
  } else {
    r.body = std::move(*found);
  }
  // Sniffing sees the rewritten body, but the extension comes from the requested path, not the
  // found key. "/docs" served from "/docs.html" has the extension "docs", which is not in the
  // table, so it gets text/html unless sniffed as something else.
  r.headers.emplace_back("Content-Type", content_type_for(std::string_view(r.body).substr(0, kSniffLength), path));
  if (page) r.headers.emplace_back("Content-Security-Policy", std::move(policy));
  return r;
}

AssetOpening open_asset_file(const fs::path& cache_dir, std::string_view encoded_path) {
  // Checks run in order: decoded text, open, fstat, regular file, resolved location, and only then
  // sniff. Each refusal carries an HTTP status, and only 500s carry text.
  std::string path = percent_decode(encoded_path);
  const fs::path scope = cache_dir / "audio";
  // A NUL would cut the name the system sees short of the one checked here.
  if (path.find('\0') != std::string::npos || has_dot_dot_part(path) || !fs::path(path).is_absolute() ||
      !lexically_inside(path, scope)) {
    return std::unexpected(AssetRefusal{403, {}});
  }

  // O_NONBLOCK keeps opening a FIFO from waiting for a writer; S_ISREG below then turns such a
  // file away as 404.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // A missing file or path maps to 404 and a permission error to 403; any other errno becomes a
    // 500 with its text.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(AssetRefusal{404, {}});
    if (errno == EACCES || errno == EPERM) return std::unexpected(AssetRefusal{403, {}});
    return std::unexpected(AssetRefusal{500, errno_error(errno).text()});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AssetRefusal{500, errno_error(errno).text()});
  if (!S_ISREG(st.st_mode)) return std::unexpected(AssetRefusal{404, {}});

  // A link inside the folder may lead out of it: the file actually opened must
  // lie inside the folder as the system resolves it.
  std::error_code ec;
  // The scope is resolved as well, so a link in the cache path itself does not make a real file
  // look outside.
  auto real_scope = fs::canonical(scope, ec);
  if (ec) return std::unexpected(AssetRefusal{500, system_error(ec).text()});
  // This Linux link names the file behind the open descriptor, which is the file that will be
  // read, not just the name that was checked.
  auto real_path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec);
  if (ec) return std::unexpected(AssetRefusal{500, system_error(ec).text()});
  if (!lexically_inside(real_path, real_scope)) return std::unexpected(AssetRefusal{403, {}});

  // The length is fixed from fstat at open time, and the head for sniffing is at most kSniffLength
  // bytes of it.
  auto length = static_cast<std::uint64_t>(st.st_size);
  AssetFile file(std::move(fd), length, {});
  auto head = file.read(0, std::min<std::uint64_t>(length, kSniffLength));
  if (!head) return std::unexpected(AssetRefusal{500, head.error().text()});
  file.set_content_type(content_type_for(*head, path));
  return file;
}

ProtocolResponse serve_asset_protocol(const fs::path& cache_dir, const ProtocolRequest& request) {
  std::string_view raw = path_under(request.uri, kAssetOrigin);
  // After the first "/" is removed, the rest must decode to an absolute path. With cache_dir "/c",
  // "<origin>/%2Fc%2Faudio%2Fa.mp3" names "/c/audio/a.mp3", while a plain "<origin>/c/audio/a.mp3"
  // is refused with 403.
  if (raw.starts_with('/')) raw.remove_prefix(1);
  auto file = open_asset_file(cache_dir, raw);
  if (!file) {
    // Refusals other than 500 get their status with an empty body.
    if (file.error().status != 500) return answer(file.error().status);
    return error_answer(AppError(file.error().text));
  }

  // Any Range header, whatever its value, goes to serve_range. Without one the whole file is read
  // in one call, with no byte budget.
  if (auto range = header(request, "range")) return serve_range(*file, *range);

  auto body = file->read(0, file->length());
  if (!body) return error_answer(body.error());
  auto r = answer(200);
  r.headers.emplace_back("Content-Type", file->content_type());
  r.body = std::move(*body);
  return r;
}

}  // namespace kasmo
