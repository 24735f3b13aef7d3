// The app and asset protocol handlers, against a real folder: the audio scope
// holds files, a folder, a FIFO, a link that stays inside and links that lead
// out (to a file, to a folder, to the parent); next to it lie files that must
// never be served. Every file inside the scope has a length of its own and no
// "X" byte; every file outside is all "X".
//
// Input: the address on the first line, the Range header (when there is one)
// on the rest. In the address "$A" stands for the audio folder's path, "$E" for
// the same percent-encoded and "$T" for the scratch folder, which the fuzzer
// cannot guess.
//
// Properties: the asset protocol serves bytes of files inside the scope only,
// at the offsets it names; a 206 answer's body and its Content-Range (or each
// part's) agree, within the answer's byte budget; a 416 names a file's length;
// the app protocol answers every address with an asset of its table, and a
// page's nonces are the policy's.

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "context/origins.hpp"
#include "context/protocols.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "support/brotli.hpp"

using namespace kasmo;
using kasmo::fuzz::require;
namespace fs = std::filesystem;

namespace {

// The most body bytes a 206 answer may carry; for a multipart answer the parts' bodies are summed
// before the comparison.
constexpr std::uint64_t kRangeBudget = 1'024'000;
// Passed to the app protocol with every request; check_app_answer then looks for each page nonce
// as 'nonce-VALUE' in the answer's Content-Security-Policy header.
constexpr std::string_view kPolicy = "default-src 'self'; img-src 'self' data:; media-src 'self' asset:";

// Bytes that identify a file by their length and hold no "X".
std::string inside_bytes(std::string_view head, std::size_t length) {
  // The head is cut to the length, and the rest is filled with a pattern of index and length. For
  // length 517 at index 4 it gives (4*131 + 517) & 0xFF = 1041 & 255 = 17; a byte that comes out
  // as 'X' is written as 'Y'.
  std::string s(head.substr(0, length));
  for (std::size_t i = s.size(); i < length; ++i) {
    char c = static_cast<char>((i * 131 + length) & 0xFF);
    s += c == 'X' ? 'Y' : c;
  }
  return s;
}

// Unreserved characters stay as they are, and every other byte becomes %XX in upper-case hex. So
// '/' turns into %2F, and each byte of a multibyte UTF-8 character gets its own triplet.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// One asset of the embedded table: its key path and its uncompressed text.
struct Page {
  std::string key, text;
};

struct World {
  fuzz::ScratchDir scratch;
  // Members are initialised in declaration order, so scratch must come before cache and cache
  // before audio, which are built from it.
  fs::path cache = scratch.path() / "cache";
  fs::path audio = cache / "audio";
  // The 206 and 416 checks find a file by the length N they are given, so each length maps to
  // exactly one inside file.
  std::map<std::uint64_t, std::string> inside;  // by length

  // Pages are checked as answers with a policy, and plain assets as bytes served as stored;
  // compressed holds their brotli forms in pages-then-plain order.
  std::vector<Page> pages, plain;
  std::vector<std::string> compressed;
  std::vector<AssetEntry> entries;
  // These one-element arrays are handed to EmbeddedAssets with the entries; by_page ties
  // docs_hashes to the /docs/index.html key.
  CspHash all_pages[1] = {{CspHash::Kind::Script, "'sha256-SCRIPT'"}};
  CspHash docs_hashes[1] = {{CspHash::Kind::Style, "'sha256-STYLE'"}};
  PageHashes by_page[1] = {{"/docs/index.html", docs_hashes}};
  // This is optional so it can be emplaced in the constructor, once entries is filled.
  std::optional<AssetProvider> provider;

  // A second file of an existing length fails the check, since that would make a length name two
  // files.
  void put_inside(const fs::path& path, std::string bytes) {
    require(!inside.contains(bytes.size()), "inside files differ in length");
    require(write_file_replace(path, bytes).has_value(), "the fixture can be written", path.string());
    inside.emplace(bytes.size(), std::move(bytes));
  }
  // Outside files are all 'X', so any run of 'X' in a served body or error text can only have come
  // from them.
  void put_outside(const fs::path& path, std::size_t length) {
    require(write_file_replace(path, std::string(length, 'X')).has_value(), "the fixture can be written");
  }

  // The inside lengths are 3001, 4099, 517 and 0, and the outside ones are 2000, 2200 and 2300, so
  // no outside length can pass as an inside one. audio-x is a sibling folder whose path starts
  // with the audio folder's path as text.
  World() {
    fs::create_directories(audio / "nested");
    fs::create_directories(scratch.path() / "outside");
    fs::create_directories(cache / "audio-x");
    // The head is given as 16 bytes because the literal holds NULs that would cut a plain C string
    // short.
    put_inside(audio / "m1.wav", inside_bytes(std::string_view("RIFF\x24\0\0\0WAVEfmt ", 16), 3001));
    put_inside(audio / "nested" / "b.mp3", inside_bytes("ID3", 4099));
    // The non-ASCII name is what makes the percent-encoded "$E" form differ from "$A" beyond the
    // separators.
    put_inside(audio / "şarkı ü.ogg", inside_bytes("OggS", 517));
    put_inside(audio / "empty.wav", "");
    // Both relative links resolve to m1.wav inside the scope: one from the audio folder, one from
    // nested through "..".
    fs::create_symlink("m1.wav", audio / "inside.wav");
    fs::create_symlink("../m1.wav", audio / "nested" / "up.wav");
    put_outside(scratch.path() / "outside" / "secret.wav", 2000);
    put_outside(cache / "top.wav", 2200);
    put_outside(cache / "audio-x" / "near.wav", 2300);
    // These links lead out: escape.wav to an absolute outside file, out to the outside folder, and
    // up to cache itself, which holds top.wav.
    fs::create_symlink(scratch.path() / "outside" / "secret.wav", audio / "escape.wav");
    fs::create_symlink(scratch.path() / "outside", audio / "out");
    fs::create_symlink("..", audio / "up");
    require(::mkfifo((audio / "pipe.wav").c_str(), 0600) == 0, "the fixture's FIFO can be made");

    // The index body holds a lone \xFF byte, which is not valid UTF-8, while check_app_answer
    // requires every page answered with a policy to be UTF-8.
    pages = {{"/index.html",
              "<!doctype html><html><head><script nonce=\"__KASMO_SCRIPT_NONCE__\"></script>"
              "<style nonce=\"__KASMO_STYLE_NONCE__\"></style></head><body>\xFF</body></html>"},
             {"/docs/index.html", "<!DOCTYPE html><p>docs</p><script nonce=\"__KASMO_SCRIPT_NONCE__\"></script>"}};
    plain = {{"/assets/app.js", "console.log('kasmo');\n"},
             {"/assets/style.css", "body { margin: 0 }\n"},
             {"/img/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
             {"/data.bin", std::string("\x89PNG\r\n\x1A\n\0\0", 10)}};
    // This loop and the next walk the same two lists in the same order, so compressed[i] is the
    // brotli form of the i-th key. That gives 2 pages plus 4 plain assets, 6 entries before the
    // broken one.
    for (const auto& list : {&pages, &plain})
      for (const auto& p : *list) compressed.push_back(testing::brotli_compress(p.text));
    std::size_t i = 0;
    for (const auto& list : {&pages, &plain})
      for (const auto& p : *list) entries.push_back({p.key, compressed[i++]});
    // This key is in neither list, so no body decoded or served from it matches a plain text.
    entries.push_back({"/assets/broken.js", "not a brotli stream"});
    provider.emplace(EmbeddedAssets{entries, all_pages, by_page});
  }

  // Only $A, $E and $T are replaced. Any other '$', or one at the very end, is copied as is. For
  // example "$$A" gives "$" followed by the audio path, because the first '$' is followed by '$'
  // and is copied.
  std::string expand(std::string_view address) const {
    std::string out;
    for (std::size_t i = 0; i < address.size(); ++i) {
      if (address[i] == '$' && i + 1 < address.size()) {
        const char c = address[i + 1];
        if (c == 'A' || c == 'E' || c == 'T') {
          out += c == 'A' ? audio.string() : c == 'E' ? percent_encode(audio.string()) : scratch.path().string();
          ++i;
          continue;
        }
      }
      out += address[i];
    }
    return out;
  }
};

// The static is built on the first call, and that one fixture serves every later input.
World& world() {
  static World w;
  return w;
}

// The name must match exactly, case included, and the first matching header wins. So the callers'
// spellings ("Content-Type", "content-range") must match the handler's.
std::optional<std::string> header(const ProtocolResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

// The whole string must be decimal digits. Empty text, a sign, trailing characters or a value past
// uint64 give nullopt; for example "12a" gives nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes F-L/N" of a served part, checked against its body: the bytes of the
// inside file of length N from F to L. Gives the part's length.
std::uint64_t check_part(std::string_view content_range, std::string_view body) {
  const World& w = world();
  require(content_range.starts_with("bytes "), "a part's range is in bytes", content_range);
  content_range.remove_prefix(6);
  const auto dash = content_range.find('-'), slash = content_range.find('/');
  require(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash, "a part's range is F-L/N",
          content_range);
  const auto first = number(content_range.substr(0, dash));
  const auto last = number(content_range.substr(dash + 1, slash - dash - 1));
  const auto length = number(content_range.substr(slash + 1));
  // Since last must be below N, N is never 0, so no part can come from empty.wav. For example
  // "bytes 0-99/517" requires a 100-byte body equal to the first 100 bytes of the .ogg file.
  require(first && last && length && *first <= *last && *last < *length, "a part's range lies in its file",
          content_range);
  const auto file = w.inside.find(*length);
  require(file != w.inside.end(), "only files inside the scope are served", content_range);
  // first <= last was checked above, so this subtraction cannot wrap.
  require(body.size() == *last - *first + 1, "a part's body is as long as its range", content_range);
  require(body == std::string_view(file->second).substr(*first, body.size()), "a part's body is its file's bytes",
          content_range);
  return body.size();
}

// No preamble is accepted. Each part is the boundary line, a head up to a blank line, a body as
// long as its own Content-Range says, and CRLF. The loop ends only when exactly the closing
// delimiter remains; anything else fails at the opening check.
void check_multipart(const ProtocolResponse& r, std::string_view type) {
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  require(type.starts_with(kPrefix), "several ranges go out as multipart", type);
  const std::string boundary(type.substr(kPrefix.size()));
  require(!boundary.empty(), "the boundary is not empty");
  std::string_view body = r.body;
  std::uint64_t total = 0;
  int parts = 0;
  while (true) {
    const std::string last = "--" + boundary + "--\r\n";
    if (body == last) break;
    const std::string open = "--" + boundary + "\r\n";
    require(body.starts_with(open), "each part opens with the boundary");
    body.remove_prefix(open.size());
    const auto head_end = body.find("\r\n\r\n");
    require(head_end != std::string_view::npos, "each part has a head");
    std::string_view head = body.substr(0, head_end);
    body.remove_prefix(head_end + 4);
    const auto at = head.find("Content-Range: ");
    require(at != std::string_view::npos, "each part names its range");
    std::string_view range = head.substr(at + 15);
    range = range.substr(0, range.find("\r\n"));
    const auto slash = range.find('/'), dash = range.find('-');
    require(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash, "F-L/N", range);
    // Offset 6 skips "bytes "; check_part then checks that prefix.
    const auto first = number(range.substr(6, dash - 6));
    const auto last_byte = number(range.substr(dash + 1, slash - dash - 1));
    // The span must fit in what is left of the body before the body is sliced.
    require(first && last_byte && *first <= *last_byte && *last_byte - *first + 1 <= body.size(),
            "a part's body is as long as its range", range);
    const std::uint64_t length = *last_byte - *first + 1;
    total += check_part(range, body.substr(0, length));
    body.remove_prefix(length);
    require(body.starts_with("\r\n"), "a part ends with a line end");
    body.remove_prefix(2);
    ++parts;
  }
  // A multipart answer with a single part fails this check, and the sum of all parts must stay
  // within the budget.
  require(parts >= 2, "a multipart answer has several parts");
  require(total <= kRangeBudget, "an answer stays within its byte budget");
}

void check_asset_answer(const ProtocolResponse& r) {
  require(header(r, "Access-Control-Allow-Origin") == kAppOrigin, "every answer lets the page read it");
  const auto type = header(r, "Content-Type");
  switch (r.status) {
    case 200: {
      bool known = false;
      for (const auto& [length, bytes] : world().inside) known = known || r.body == bytes;
      require(known, "a whole answer is a file inside the scope");
      require(type.has_value(), "a file has a type");
      break;
    }
    case 206: {
      require(type.has_value(), "a range answer has a type");
      // The lower-case content-range header is what tells a single-range answer from a multipart
      // one.
      if (const auto range = header(r, "content-range")) {
        const std::uint64_t length = check_part(*range, r.body);
        require(length <= kRangeBudget, "an answer stays within its byte budget");
      } else {
        check_multipart(r, *type);
      }
      break;
    }
    case 416: {
      const auto range = header(r, "content-range");
      require(range && range->starts_with("bytes */"), "a refused range names the length");
      const auto length = number(std::string_view(*range).substr(8));
      require(length && world().inside.contains(*length), "a refused range names an inside file's length", *range);
      require(r.body.empty(), "a refused range has no body");
      break;
    }
    case 403:
    case 404:
      require(r.body.empty() && !type, "a refusal has no body");
      break;
    // Because of the "XXXX" check, a failure's text may not carry any run of an outside file's
    // bytes.
    case 500:  // the system's error text, e.g. for a name too long
      require(type == "text/plain" && r.body.find("XXXX") == std::string::npos, "a failure carries only its text",
              r.body);
      break;
    default:
      require(false, "the asset protocol answers 200, 206, 403, 404, 416 or 500", std::to_string(r.status));
  }
}

// An answer without a policy header must equal a plain asset's text. One with a policy is a page:
// it must be UTF-8, have both markers replaced, and have each nonce="VALUE" listed in the policy.
void check_app_answer(const ProtocolResponse& r) {
  const World& w = world();
  require(r.status == 200, "every address has an asset (the index at least)", r.body);
  require(header(r, "Access-Control-Allow-Origin") == kAppOrigin, "every answer lets the page read it");
  const auto type = header(r, "Content-Type");
  require(type && !type->empty(), "every asset has a type");
  const auto policy = header(r, "Content-Security-Policy");
  if (!policy) {
    bool known = false;
    for (const auto& p : w.plain) known = known || r.body == p.text;
    require(known, "an asset is served as stored", r.body);
    return;
  }
  require(is_valid_utf8(r.body), "a page is UTF-8");
  require(r.body.find(kScriptNonceMarker) == std::string::npos && r.body.find(kStyleNonceMarker) == std::string::npos,
          "every nonce marker is filled", r.body);
  constexpr std::string_view kNonce = "nonce=\"";
  // The search resumes at at+1 so every occurrence is checked. A nonce without a closing quote
  // runs to the end of the body.
  for (auto at = r.body.find(kNonce); at != std::string::npos; at = r.body.find(kNonce, at + 1)) {
    const auto start = at + kNonce.size();
    const std::string nonce = r.body.substr(start, r.body.find('"', start) - start);
    require(policy->find("'nonce-" + nonce + "'") != std::string::npos, "a page's nonces are in its policy", *policy);
  }
}

// Five lengths are tried: 0, 1, 517 (the .ogg file's length), 2^40 and the uint64 maximum. With
// length 0 no range can satisfy last < 0, so any list accepted for it fails the check.
void check_ranges(std::string_view value) {
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{517}, std::uint64_t{1} << 40,
                               std::numeric_limits<std::uint64_t>::max()}) {
    auto ranges = parse_byte_ranges(value, length);
    if (!ranges) continue;
    require(!ranges->empty(), "a range list is not empty");
    for (const auto& range : *ranges)
      require(range.first <= range.last && range.last < length, "every range lies in the file", value);
  }
}

}  // namespace

// For example "$A/m1.wav\nbytes=0-9" asks for m1.wav with Range bytes=0-9. Input ending in "\n"
// still sends a Range header, with an empty value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const World& w = world();
  const std::string_view text = fuzz::as_text(data, size);
  const auto line_end = text.find('\n');
  // If there is no newline, substr to npos takes the whole input as the address.
  ProtocolRequest request{"GET", w.expand(text.substr(0, line_end)), {}};
  if (line_end != std::string_view::npos) {
    const std::string_view range = text.substr(line_end + 1);
    request.headers.emplace_back("Range", std::string(range));
    check_ranges(range);
  }
  // The same request is checked against both protocols.
  check_asset_answer(serve_asset_protocol(w.cache, request));
  check_app_answer(serve_app_protocol(*w.provider, kPolicy, request));
  return 0;
}
