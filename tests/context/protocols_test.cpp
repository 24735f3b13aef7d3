/*
 * Tests the two custom URL schemes. The app protocol serves decoded embedded pages and assets,
 * building a Content-Security-Policy from a base policy plus the stored hashes or per-response
 * nonces. The asset protocol serves files only from the audio folder under the cache directory and
 * supports byte ranges. content_type_for is tested on its own, since responses take their type
 * from a file's first bytes and then its extension. Every response is expected to carry the app
 * origin in Access-Control-Allow-Origin, and the helpers header() and get() build requests and
 * read headers for all tests.
 */
#include "context/protocols.hpp"

#include <cctype>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "context/origins.hpp"
#include "core/fs.hpp"
#include "support/brotli.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;

// The base policy is passed in as it is; serving a page appends script-src and, for a page with
// its own style hashes, extends style-src.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "media-src 'self' asset: asset://localhost";

using testing::brotli_compress;

// Returns the first header with exactly this name; the comparison is case-sensitive, so each test
// asks for a name in the case the server writes it.
std::optional<std::string> header(const ProtocolResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

ProtocolRequest get(std::string uri, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return ProtocolRequest{"GET", std::move(uri), std::move(headers)};
}

// --- app protocol -------------------------------------------------------------

const std::string kPage = "<!doctype html>\n<html lang=\"tr\"><head><title>Kasmo</title></head></html>\n";
const std::string kScript = "console.log('kasmo');\n";
const std::string kStyle = "body { margin: 0 }\n";
const std::string kDocsPage = "<!DOCTYPE html><p>docs</p>";

// Members initialize in declaration order, so the compressed strings exist before entries_ and
// provider_ are built from them.
class AppProtocol : public ::testing::Test {
 protected:
  std::string page_ = brotli_compress(kPage), script_ = brotli_compress(kScript), style_ = brotli_compress(kStyle),
              docs_ = brotli_compress(kDocsPage);
  AssetEntry entries_[5] = {{"/index.html", page_},
                            {"/assets/index-A1.js", script_},
                            {"/assets/index-B2.css", style_},
                            {"/docs/index.html", docs_},
                            {"/assets/broken.js", "not a brotli stream"}};
  CspHash all_[1] = {{CspHash::Kind::Script, "'sha256-SCRIPT'"}};
  CspHash docs_hashes_[1] = {{CspHash::Kind::Style, "'sha256-STYLE'"}};
  PageHashes by_page_[2] = {{"/index.html", {}}, {"/docs/index.html", docs_hashes_}};
  AssetProvider provider_{EmbeddedAssets{entries_, all_, by_page_}};
};

TEST_F(AppProtocol, AnswersEachAddressWithItsAssetTypeAndPolicy) {
  // A page gets the base policy plus script-src 'self' and the shared hash; a page with its own
  // style hash also has it added at the end of style-src.
  const std::string page_policy = std::string(kPolicy) + "; script-src 'self' 'sha256-SCRIPT'";
  const std::string docs_policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'sha256-STYLE'; "
      "font-src 'self' data:; media-src 'self' asset: asset://localhost; script-src 'self' 'sha256-SCRIPT'";
  struct Case {
    std::string uri;
    const std::string& body;
    std::string type;
    std::optional<std::string> policy;
  };
  // Paths without a decodable asset, including the broken stream and other hosts, fall back to
  // /index.html with its policy; /docs/ resolves to /docs/index.html; query and fragment are
  // dropped, %2F is decoded, and doubled slashes and backslashes are normalized.
  const Case cases[] = {
      {"kasmo://localhost/", kPage, "text/html", page_policy},
      {"kasmo://localhost", kPage, "text/html", page_policy},
      {"kasmo://localhost/index.html", kPage, "text/html", page_policy},
      {"kasmo://localhost/index", kPage, "text/html", page_policy},
      {"kasmo://localhost/meetings/42/deeper", kPage, "text/html", page_policy},
      {"kasmo://localhost/assets/index-A1.js?v=1#top", kScript, "text/javascript", std::nullopt},
      {"kasmo://localhost/assets/index-A1.js#a?b", kScript, "text/javascript", std::nullopt},
      {"kasmo://localhost/assets/index-B2.css", kStyle, "text/css", std::nullopt},
      {"kasmo://localhost/assets%2Findex-A1.js", kScript, "text/javascript", std::nullopt},
      {"kasmo://localhost//assets\\index-A1.js", kScript, "text/javascript", std::nullopt},
      {"kasmo://localhost/docs/", kDocsPage, "text/html", docs_policy},
      {"kasmo://localhost/assets/broken.js", kPage, "text/html", page_policy},
      {"https://elsewhere.example/assets/index-A1.js", kPage, "text/html", page_policy},
      {"kasmo://localhostile/assets/index-A1.js", kPage, "text/html", page_policy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = serve_app_protocol(provider_, kPolicy, get(c.uri));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    EXPECT_EQ(header(r, "Content-Security-Policy"), c.policy);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), kAppOrigin);
    // Only HTML answers carry the policy, so pages have three headers and other assets two.
    EXPECT_EQ(r.headers.size(), c.policy ? 3u : 2u);
  }
}

TEST(AppProtocolFailures, NoPageToFallBackOnAnswers500WithThePath) {
  // A 4-byte prefix of the page stream cannot decode, so there is no fallback page either.
  const std::string broken_page = brotli_compress(kPage).substr(0, 4);
  const AssetEntry entries[] = {{"/index.html", broken_page}};
  AssetProvider provider(EmbeddedAssets{entries, {}, {}});
  struct Case {
    std::string uri, body;
  };
  // The 500 body names the decoded path without its leading slash, trailing slash or query:
  // a%20b/c/?q gives a b/c, and / gives index.html.
  for (const auto& c : {Case{"kasmo://localhost/", "asset not found: index.html"},
                        Case{"kasmo://localhost/a%20b/c/?q", "asset not found: a b/c"}}) {
    auto r = serve_app_protocol(provider, kPolicy, get(c.uri));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), kAppOrigin);
  }
}

TEST(AppProtocolPages, InvalidUtf8IsReplacedAndEachNonceMarkerGetsAFreshNumber) {
  // \xFF and the cut sequence \xE2\x82 are invalid UTF-8, and each is expected to become one
  // U+FFFD.
  const std::string page = std::string(
                               "<!doctype html><p>a\xFF"
                               "b\xE2\x82"
                               "c</p>") +
                           "<script nonce=\"__KASMO_SCRIPT_NONCE__\"></script>"
                           "<script nonce=\"__KASMO_SCRIPT_NONCE__\"></script>"
                           "<style nonce=\"__KASMO_STYLE_NONCE__\"></style>";
  const std::string stream = brotli_compress(page);
  const AssetEntry entries[] = {{"/index.html", stream}};
  AssetProvider provider(EmbeddedAssets{entries, {}, {}});

  auto r = serve_app_protocol(provider, "default-src 'self'; style-src 'unsafe-inline'", get("kasmo://localhost/"));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(
      r.body.starts_with("<!doctype html><p>a\uFFFD"
                         "b\uFFFD"
                         "c</p>"))
      << r.body;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.body, m,
                                std::regex("nonce=\"(\\d+)\"></script><script nonce=\"(\\d+)\"></script>"
                                           "<style nonce=\"(\\d+)\">")));
  // Every marker, including the two script ones, gets its own number.
  std::set<std::string> distinct{m[1], m[2], m[3]};
  EXPECT_EQ(distinct.size(), 3u);
  // Nonces go after the existing tokens: style-src keeps 'unsafe-inline' and gains 'self' and the
  // style nonce, and a new script-src lists both script nonces in page order.
  EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'self'; style-src 'unsafe-inline' 'self' 'nonce-" +
                                                      m[3].str() + "'; script-src 'self' 'nonce-" + m[1].str() +
                                                      "' 'nonce-" + m[2].str() + "'");
}

// --- content type ---------------------------------------------------------------

TEST(ContentType, SignatureFirstThenExtension) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes that a C string would stop at.
  const std::string wav = "RIFF\x24\x00\x00\x00WAVEfmt "s;
  struct Case {
    std::string head, path, type;
  };
  // The signature wins over the extension (a WAV header named .mp3, a PNG named .txt). Markup
  // counts as HTML for <div> or <!DOCTYPE after whitespace but not for <abbr> or a comment, and
  // .svg stays SVG even around HTML tags. Extension lookup is case-sensitive (a.JS) and reads only
  // the last path segment (dotted.dir/file); an unknown or missing extension gives text/html.
  const Case cases[] = {
      {wav, "/cache/audio/m1.mp3", "audio/x-wav"},
      {"ID3\x04\x00"s, "m.bin", "audio/mpeg"},
      {"\xFF\xFB\x90\x00"s, "m", "audio/mpeg"},
      {"OggS\x00\x02"s, "m.webm", "audio/ogg"},
      {"\x00\x00\x00\x20"
       "ftypM4A \x00"s,
       "m", "audio/m4a"},
      {"\x00\x00\x00\x20"
       "ftypisom"s,
       "m", "video/mp4"},
      {"fLaC\x00"s, "m", "audio/x-flac"},
      {"\x1A\x45\xDF\xA3"s, "m", "video/webm"},
      {"\x89PNG\r\n\x1A\n"s, "a.txt", "image/png"},
      {"%PDF-1.7", "a", "application/pdf"},
      {"wOF2", "font", "font/woff2"},
      {"PK\x03\x04"s, "a.json", "application/zip"},
      {" \n<!DOCTYPE HTML>", "a.js", "text/html"},
      {"<div>x</div>", "a.css", "text/html"},
      {"<svg xmlns='x'><html></html></svg>", "icon.svg", "image/svg+xml"},
      {"<html><body></body></html>", "icon.svg", "image/svg+xml"},
      {"<!--comment-->", "a.js", "text/javascript"},
      {"<abbr>", "a.txt", "text/plain"},
      {"console.log(1)", "assets/index-A1.js", "text/javascript"},
      {"export {}", "a.mjs", "text/javascript"},
      {"p{}", "a.less", "text/css"},
      {"a,b", "t.csv", "text/csv"},
      {"{}", "a.json", "application/json"},
      {"{}", "a.jsonld", "application/ld+json"},
      {"x", "favicon.ico", "image/vnd.microsoft.icon"},
      {"x", "data.bin", "application/octet-stream"},
      {"x", "clip.mp4", "video/mp4"},
      {"x", "a.JS", "text/html"},
      {"x", "no-extension", "text/html"},
      {"x", "dotted.dir/file", "text/html"},
      {"", "", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.head, c.path), c.type) << c.path << " " << c.head;
}

// --- asset protocol --------------------------------------------------------------

std::string encode_component(std::string_view s) {
  // Every byte except letters, digits and -_.~ is percent-encoded, so an absolute path travels as
  // one component: /tmp/a b becomes %2Ftmp%2Fa%20b.
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string asset_uri(const fs::path& file) {
  return std::string(kAssetOrigin) + "/" + encode_component(file.string());
}

std::string pattern_bytes(std::size_t n) {
  // Repeatable filler: byte i is (7i + i/251) mod 256, so 0, 7, 14, … and i = 251 gives 1758 mod
  // 256 = 222; the i/251 term makes bytes 256 apart differ.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

class AssetProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(audio_ / "nested");
    fs::create_directories(recordings_);
    // The length of 16 is given explicitly because the header holds NUL bytes.
    const std::string riff("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    wav_ = riff + pattern_bytes(1000);
    // big_ totals exactly 5,000,000 bytes, the size every Content-Range below reports.
    big_ = riff + pattern_bytes(5'000'000 - riff.size());
    put(audio_ / "m1.mp3", wav_);
    put(audio_ / "nested" / "big file.wav", big_);
    put(recordings_ / "kasmo-20240101-120000.wav", wav_);
    // escape.wav sits in the audio folder but points outside it, while inside.wav points to a file
    // within it.
    fs::create_symlink(recordings_ / "kasmo-20240101-120000.wav", audio_ / "escape.wav");
    fs::create_symlink(audio_ / "m1.mp3", audio_ / "inside.wav");
  }
  static void put(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(write_file_replace(p, bytes).has_value()); }

  ProtocolResponse serve(const std::string& uri, std::optional<std::string> range = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (range) headers.emplace_back("Range", *range);
    // Every response, whatever its status, is checked here for the app origin header.
    auto r = serve_asset_protocol(cache_, get(uri, headers));
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), kAppOrigin) << uri;
    return r;
  }

  testing::TempDir tmp_;
  fs::path cache_ = tmp_.path() / "cache" / "io.kasmo.desktop";
  fs::path audio_ = cache_ / "audio";
  fs::path recordings_ = tmp_.path() / "data" / "io.kasmo.desktop" / "recordings";
  std::string wav_, big_;
};

TEST_F(AssetProtocol, ServesWholeFilesInsideTheAudioFolderOnly) {
  struct Case {
    std::string uri;
    int status;
    std::string body;
  };
  // Only files reached without .. and resolving inside the audio folder are served. A missing file
  // or a directory inside gives 404, while the folder itself, paths outside, any .. segment (even
  // one leading back inside), an escaping symlink, another host, an embedded NUL and a relative
  // path all give 403.
  const Case cases[] = {
      {asset_uri(audio_ / "m1.mp3"), 200, wav_},
      {asset_uri(audio_ / "m1.mp3") + "?t=1#x", 200, wav_},
      {asset_uri(audio_ / "inside.wav"), 200, wav_},
      {asset_uri(audio_ / "none.wav"), 404, ""},
      {asset_uri(audio_ / "nested"), 404, ""},
      {asset_uri(audio_), 403, ""},
      {asset_uri(recordings_ / "kasmo-20240101-120000.wav"), 403, ""},
      {asset_uri(audio_ / ".." / ".." / ".." / "data" / "io.kasmo.desktop" / "recordings" /
                 "kasmo-20240101-120000.wav"),
       403, ""},
      {asset_uri(audio_ / "nested" / ".." / "m1.mp3"), 403, ""},
      {std::string(kAssetOrigin) + "/" + audio_.string() + "/%2E%2E/m1.mp3", 403, ""},
      {asset_uri(audio_ / "escape.wav"), 403, ""},
      {"asset://elsewhere/" + encode_component((audio_ / "m1.mp3").string()), 403, ""},
      {std::string(kAssetOrigin) + "/" + encode_component((audio_ / "m1.mp3").string() + std::string(1, '\0') + "x"),
       403, ""},
      {std::string(kAssetOrigin) + "/audio/m1.mp3", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = serve(c.uri);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "Content-Type"), c.status == 200 ? std::optional<std::string>("audio/x-wav") : std::nullopt);
    // Without a Range header no accept-ranges header is sent.
    EXPECT_EQ(header(r, "accept-ranges"), std::nullopt);
  }
}

TEST_F(AssetProtocol, UnreadableFileIsForbidden) {
  put(audio_ / "readable.mp3", wav_);
  // readable.mp3 is opened to others so that the switched user in the child still has a file it
  // should reach.
  fs::permissions(audio_ / "readable.mp3", fs::perms::others_read, fs::perm_options::add);
  fs::permissions(audio_ / "m1.mp3", fs::perms::none);
  // A normal user is refused the unreadable file directly; root would read it anyway. For root,
  // the loop below gives every folder up to the root read and search bits for others, so the
  // switched user can reach the audio folder.
  if (::geteuid() != 0) {
    EXPECT_EQ(serve(asset_uri(audio_ / "m1.mp3")).status, 403);
    return;
  }
  // Root reads every file: ask as an unprivileged user, in a child process.
  for (fs::path p = audio_; p != p.root_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is set before the user, because once the user is dropped the process can no longer
    // change its group.
    bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    bool refused = serve(asset_uri(audio_ / "m1.mp3")).status == 403;
    bool control = serve(asset_uri(audio_ / "readable.mp3")).status == 200;  // the folder itself is reachable
    // _Exit ends the child without running the test framework's exit handling; the result reaches
    // the parent only through the exit code.
    std::_Exit(dropped && refused && control ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(AssetProtocol, SingleRangesAreCutAtTheLimit) {
  const auto big = asset_uri(audio_ / "nested" / "big file.wav");
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::uint64_t first = 0, length = 0;
  };
  const Case cases[] = {
      {"bytes=0-", 206, "bytes 0-1023999/5000000", 0, 1'024'000},
      {"bytes=100-199", 206, "bytes 100-199/5000000", 100, 100},
      {"Bytes=4999990-6000000", 206, "bytes 4999990-4999999/5000000", 4'999'990, 10},
      {"bytes=-10", 206, "bytes 4999990-4999999/5000000", 4'999'990, 10},
      {"bytes=-9000000", 206, "bytes 0-1023999/5000000", 0, 1'024'000},
      {"bytes=4999999-4999999", 206, "bytes 4999999-4999999/5000000", 4'999'999, 1},
      {"bytes=5000000-", 416, "bytes */5000000"},
      {"bytes=6000000-7000000", 416, "bytes */5000000"},
      {"bytes=0-1,5000000-", 416, "bytes */5000000"},
      {"bytes=-0", 416, "bytes */5000000"},
      {"bytes=9-3", 416, "bytes */5000000"},
      {"bytes=abc", 416, "bytes */5000000"},
      {"items=0-1", 416, "bytes */5000000"},
      {"bytes=", 416, "bytes */5000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = serve(big, c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "content-range"), c.content_range);
    // Range answers, 416 included, advertise byte ranges and expose content-range to the page.
    EXPECT_EQ(header(r, "accept-ranges"), "bytes");
    EXPECT_EQ(header(r, "access-control-expose-headers"), "content-range");
    EXPECT_EQ(r.body, big_.substr(c.first, c.length));
    EXPECT_EQ(header(r, "Content-Type"), c.status == 206 ? std::optional<std::string>("audio/x-wav") : std::nullopt);
  }
}

TEST_F(AssetProtocol, SeveralRangesGoOutAsMultipartWithinTheLimit) {
  const auto big = asset_uri(audio_ / "nested" / "big file.wav");
  // One part as it appears on the wire: boundary line, part headers, a blank line, the bytes, then
  // CRLF.
  auto part = [&](const std::string& boundary, std::uint64_t first, std::uint64_t last) {
    return "--" + boundary + "\r\nContent-Type: audio/x-wav\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/5000000\r\n\r\n" + big_.substr(first, last - first + 1) + "\r\n";
  };
  struct Case {
    std::string range;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
  };
  // Spaces after a comma are accepted, and -5 resolves to the last five bytes. In the second case
  // 1,000,000 + 24,000 bytes reach the 1,024,000 limit, so the second part ends at 2023999.
  const Case cases[] = {
      {"bytes=0-9, 20-29,-5", {{0, 9}, {20, 29}, {4'999'995, 4'999'999}}},
      // The limit holds for the whole answer: the second range is cut short, the third left out.
      {"bytes=0-999999,2000000-2999999,4000000-", {{0, 999'999}, {2'000'000, 2'023'999}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = serve(big, c.range);
    ASSERT_EQ(r.status, 206);
    auto type = header(r, "Content-Type").value_or("");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is whatever the server chose; the body is rebuilt with it and compared in full,
    // closing delimiter included.
    const std::string boundary = type.substr(prefix.size());
    EXPECT_FALSE(boundary.empty());
    std::string expected;
    for (auto [first, last] : c.parts) expected += part(boundary, first, last);
    expected += "--" + boundary + "--\r\n";
    EXPECT_EQ(r.body, expected);
    // The ranges appear only inside the parts, with no top-level content-range.
    EXPECT_EQ(header(r, "content-range"), std::nullopt);
    EXPECT_EQ(header(r, "accept-ranges"), "bytes");
  }
}

}  // namespace
}  // namespace kasmo
