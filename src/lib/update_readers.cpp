/*
 * Reads what the updater takes from outside the program: version strings, update addresses, the
 * JSON manifest and the minisign key and signature texts. parse_version and compare_versions
 * decide whether the manifest's version is newer, and read_update_manifest uses both, reading the
 * platform entry's address and signature only in that case. The signature text from
 * parse_minisign_signature is matched against the key from parse_minisign_public_key by
 * check_signature_frame. check_update_address reads each address's scheme and host through
 * libcurl's URL parser.
 */
#include "lib/update_readers.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/json.hpp"

namespace kasmo {

namespace {

// --- versions --------------------------------------------------------------------

bool all_digits(std::string_view s) {
  // An empty text is not a number here, so an empty identifier is never taken as numeric.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty identifiers fail, which is how "1.2.3-" or "1.2.3-a..b" get rejected: split yields an
// empty part for them.
bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric identifier: digits without leading zeros.
bool valid_number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s.front() != '0'); }

// Always returns at least one part. "a..b" gives "a", "", "b", and an empty text gives one empty
// part.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numbers of any length compare by value without overflowing.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // Correct only for digit strings without leading zeros, which valid_number guarantees. "10"
  // against "9" is decided by length alone, 2 > 1, so it is greater.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// --- addresses -------------------------------------------------------------------

struct UrlDeleter {
  // Lets unique_ptr free the libcurl URL handle on every return path.
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// An unreadable part comes back empty. ASCII upper case is lowered so that "HTTPS" or "LocalHost"
// match the lower-case literals they are compared with.
std::string url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// --- minisign ----------------------------------------------------------------------

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The buffer of size/4*3+3 bytes covers any decoded length. The original alphabet and no ignored
// characters mean any whitespace or other stray character makes it fail.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string> file_lines(std::string_view text) {
  // Strips at most one trailing '\r' per line. A text ending in '\n' yields a final empty line.
  std::vector<std::string> lines;
  for (auto line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

// As minisign prints it: the 8 bytes as one little-endian number in hex.
std::string key_id_text(const MinisignKeyId& id) {
  // The last byte becomes the most significant. Bytes 01 02 00 00 00 00 00 00 give 0x0201, printed
  // "201" in upper case without leading zeros.
  std::uint64_t n = 0;
  for (auto it = id.rbegin(); it != id.rend(); ++it) n = n << 8 | *it;
  return fmt::format("{:X}", n);
}

// --- the manifest ------------------------------------------------------------------

AppError manifest_error(std::string why) { return AppError("invalid update manifest", {std::move(why)}); }

// A text member that may be absent (or null): empty then.
Result<std::string> optional_text(const Json& manifest, std::string_view key) {
  // Present but neither null nor text is an error, not an empty value.
  const Json* v = manifest.find(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return fail(manifest_error(fmt::format("\"{}\" is not a text", key)));
  return v->as_string();
}

// Unlike optional_text, a null or absent member fails here.
Result<std::string> required_text(const Json& object, std::string_view key) {
  const Json* v = object.find(key);
  if (!v || !v->is_string()) return fail(manifest_error(fmt::format("no text \"{}\"", key)));
  return v->as_string();
}

}  // namespace

// Build metadata is split off first, so a '-' inside it is never read as the start of a
// pre-release. "v1.2.3-rc.1+b.5" keeps text "1.2.3-rc.1+b.5", pre ["rc","1"], core ["1","2","3"].
Result<SemVer> parse_version(std::string_view given) {
  auto invalid = [&] { return fail(fmt::format("invalid version \"{}\"", given)); };
  std::string_view s = given;
  if (s.starts_with('v')) s.remove_prefix(1);
  SemVer v;
  // text still includes any build metadata, although pre and core do not.
  v.text = std::string(s);
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.'))
      if (!valid_identifier(id)) return invalid();
    s = s.substr(0, plus);
  }
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      // Numeric pre-release identifiers may not have leading zeros: "rc.01" is rejected, "rc.1" is
      // accepted.
      if (!valid_identifier(id) || (all_digits(id) && !valid_number(id))) return invalid();
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  const auto core = split(s, '.');
  if (core.size() != 3) return invalid();
  for (std::size_t i = 0; i < 3; ++i) {
    if (!valid_number(core[i])) return invalid();
    v.core[i] = std::string(core[i]);
  }
  return v;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  for (std::size_t i = 0; i < 3; ++i)
    if (auto c = compare_numbers(a.core[i], b.core[i]); c != 0) return c;
  // 1.0.0-rc.1 is below 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool a_number = all_digits(a.pre[i]), b_number = all_digits(b.pre[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (a_number && b_number)
      c = compare_numbers(a.pre[i], b.pre[i]);
    else if (a_number != b_number)
      c = a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = a.pre[i].compare(b.pre[i]) <=> 0;
    if (c != 0) return c;
  }
  // Equal up to the shorter list: ["alpha"] is below ["alpha","1"].
  return a.pre.size() <=> b.pre.size();
}

namespace {

struct AddressParts {
  std::string scheme;
  std::string host;
};

// CURLU_NON_SUPPORT_SCHEME lets addresses with schemes curl cannot fetch still parse, so they fail
// the scheme test instead. A failed handle allocation counts as an invalid address.
std::optional<AddressParts> address_parts(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return AddressParts{url_part(u.get(), CURLUPART_SCHEME), url_part(u.get(), CURLUPART_HOST)};
}

// Compared after lowering. libcurl gives an IPv6 host with its brackets, hence "[::1]". Other
// 127.x addresses are not treated as loopback.
bool is_loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

}  // namespace

Result<void> check_update_address(const std::string& url, const std::string& first) {
  const auto parts = address_parts(url);
  if (!parts) return fail(fmt::format("invalid address \"{}\"", url));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && is_loopback_host(parts->host)) {
    const auto began = address_parts(first);
    if (began && is_loopback_host(began->host)) return {};
  }
  return fail(fmt::format("not an https address: \"{}\"", url));
}

// The text is decoded twice: the outer base64 gives the key file, and its second line decodes to 2
// + 8 + 32 = 42 bytes.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view configured) {
  auto invalid = [](std::string_view why) { return fail(AppError("invalid public key", {std::string(why)})); };
  auto text = base64_decode(configured);
  if (!text) return invalid("not base64");
  const auto lines = file_lines(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return invalid("not a minisign public key");
  auto bytes = base64_decode(lines[1]);
  if (!bytes) return invalid("not base64");
  MinisignPublicKey k;
  // Checked before the copies below, so they stay within `bytes`.
  if (bytes->size() != 2 + k.id.size() + k.key.size()) return invalid("wrong length");
  if (!bytes->starts_with("Ed")) return invalid("unsupported algorithm");
  std::memcpy(k.id.data(), bytes->data() + 2, k.id.size());
  std::memcpy(k.key.data(), bytes->data() + 2 + k.id.size(), k.key.size());
  return k;
}

// The signature line decodes to 2 + 8 + 64 = 74 bytes and the global signature line to 64. Lines
// after the fourth are ignored.
Result<MinisignSignature> parse_minisign_signature(std::string_view manifest_value) {
  auto invalid = [](std::string_view why) { return fail(AppError("invalid signature", {std::string(why)})); };
  auto text = base64_decode(manifest_value);
  if (!text) return invalid("not base64");
  const auto lines = file_lines(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return invalid("not a minisign signature");
  auto bytes = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!bytes || !global) return invalid("not base64");
  MinisignSignature s;
  if (bytes->size() != 2 + s.key_id.size() + s.signature.size() || global->size() != s.global_signature.size())
    return invalid("wrong length");
  // Only "ED" sets prehashed. Any other prefix except "Ed" is refused.
  if (bytes->starts_with("ED"))
    s.prehashed = true;
  else if (!bytes->starts_with("Ed"))
    return invalid("unsupported algorithm");
  std::memcpy(s.key_id.data(), bytes->data() + 2, s.key_id.size());
  std::memcpy(s.signature.data(), bytes->data() + 2 + s.key_id.size(), s.signature.size());
  std::memcpy(s.global_signature.data(), global->data(), global->size());
  s.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  return s;
}

// The key id is compared first, so a mismatch reports both ids in hex. The global signature covers
// the 64 signature bytes followed by the trusted comment text.
Result<void> check_signature_frame(const MinisignPublicKey& key, const MinisignSignature& sig) {
  if (key.id != sig.key_id)
    return fail(fmt::format("the update is signed with another key (key id {}, trusted key id {})",
                            key_id_text(sig.key_id), key_id_text(key.id)));
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0)
    return fail("the signature's trusted comment does not verify");
  return {};
}

Result<std::optional<AvailableUpdate>> read_update_manifest(std::string_view body, const SemVer& current) {
  auto manifest = parse_json(body);
  if (!manifest) return fail(manifest_error(manifest.error().text()));
  if (!manifest->is_object()) return fail(manifest_error("not an object"));
  auto version_text = required_text(*manifest, "version");
  if (!version_text) return fail(version_text.error());
  auto version = parse_version(*version_text);
  if (!version) return fail(manifest_error(version.error().text()));
  // An equal or older version returns nothing before platforms is read, so a manifest lacking this
  // platform is not an error then.
  if (compare_versions(*version, current) <= 0) return std::nullopt;

  // The platform matters only for a version this build would install.
  const Json* platforms = manifest->find("platforms");
  const Json* entry = platforms ? platforms->find(kUpdatePlatform) : nullptr;
  if (!entry || !entry->is_object())
    return fail(AppError(fmt::format("the update manifest has no entry for {}", kUpdatePlatform)));
  AvailableUpdate update;
  update.version = version->text;
  auto notes = optional_text(*manifest, "notes");
  auto date = optional_text(*manifest, "pub_date");
  auto url = required_text(*entry, "url");
  auto signature = required_text(*entry, "signature");
  // All four are read before any error is reported, and the first failure in this order is the one
  // returned. notes and pub_date may be empty.
  for (const auto* r : {&notes, &date, &url, &signature})
    if (!*r) return fail(r->error());
  update.notes = std::move(*notes);
  update.date = std::move(*date);
  update.url = std::move(*url);
  update.signature = std::move(*signature);
  return update;
}

}  // namespace kasmo
