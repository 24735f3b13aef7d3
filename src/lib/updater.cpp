#include "lib/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <compare>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/http.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace kasmo {

namespace {

constexpr std::string_view kCheckFailed = "update check failed";
constexpr std::string_view kDownloadFailed = "update download failed";
constexpr std::string_view kRefused = "update refused";
constexpr std::string_view kInstallFailed = "update install failed";
constexpr std::string_view kBackgroundFailed = "background task failed";

AppError under(std::string_view message, const AppError& inner) { return AppError::wrap(std::string(message), inner); }

// --- versions --------------------------------------------------------------------

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric identifier: digits without leading zeros.
bool valid_number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s.front() != '0'); }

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
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

struct SemVer {
  std::array<std::string, 3> core;  // major, minor, patch
  std::vector<std::string> pre;     // pre-release identifiers; build metadata is dropped
  std::string text;                 // as given, without a leading "v"
};

Result<SemVer> parse_version(std::string_view given) {
  auto invalid = [&] { return fail(fmt::format("invalid version \"{}\"", given)); };
  std::string_view s = given;
  if (s.starts_with('v')) s.remove_prefix(1);
  SemVer v;
  v.text = std::string(s);
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.'))
      if (!valid_identifier(id)) return invalid();
    s = s.substr(0, plus);
  }
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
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

// Semantic-version precedence: the core numbers, then a version with a
// pre-release below the same one without; identifiers compare one by one,
// numbers by value and below words, words in ASCII order, and a shorter list
// is below a longer one that it begins.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  for (std::size_t i = 0; i < 3; ++i)
    if (auto c = compare_numbers(a.core[i], b.core[i]); c != 0) return c;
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
  return a.pre.size() <=> b.pre.size();
}

// --- addresses -------------------------------------------------------------------

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What the updater fetches must come over https; plain http stays on the
// machine or is refused.
Result<void> check_address(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(fmt::format("invalid address \"{}\"", url));
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (scheme == "https") return {};
  const std::string host = url_part(u.get(), CURLUPART_HOST);
  if (scheme == "http" && (host == "127.0.0.1" || host == "[::1]" || host == "localhost")) return {};
  return fail(fmt::format("not an https address: \"{}\"", url));
}

// --- minisign ----------------------------------------------------------------------

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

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
  std::vector<std::string> lines;
  for (auto line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

using KeyId = std::array<unsigned char, 8>;

// As minisign prints it: the 8 bytes as one little-endian number in hex.
std::string key_id_text(const KeyId& id) {
  std::uint64_t n = 0;
  for (auto it = id.rbegin(); it != id.rend(); ++it) n = n << 8 | *it;
  return fmt::format("{:X}", n);
}

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 hash of the file; "Ed": over the file
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The configured key: base64 of a minisign public-key file (comment line, then
// the base64 of "Ed" + key id + Ed25519 key).
Result<PublicKey> parse_public_key(std::string_view configured) {
  auto invalid = [](std::string_view why) { return fail(AppError("invalid public key", {std::string(why)})); };
  auto text = base64_decode(configured);
  if (!text) return invalid("not base64");
  const auto lines = file_lines(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return invalid("not a minisign public key");
  auto bytes = base64_decode(lines[1]);
  if (!bytes) return invalid("not base64");
  PublicKey k;
  if (bytes->size() != 2 + k.id.size() + k.key.size()) return invalid("wrong length");
  if (!bytes->starts_with("Ed")) return invalid("unsupported algorithm");
  std::memcpy(k.id.data(), bytes->data() + 2, k.id.size());
  std::memcpy(k.key.data(), bytes->data() + 2 + k.id.size(), k.key.size());
  return k;
}

// The manifest's signature: base64 of a minisign signature file (untrusted
// comment, signature line, trusted comment, global signature line).
Result<Signature> parse_signature(std::string_view manifest_value) {
  auto invalid = [](std::string_view why) { return fail(AppError("invalid signature", {std::string(why)})); };
  auto text = base64_decode(manifest_value);
  if (!text) return invalid("not base64");
  const auto lines = file_lines(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return invalid("not a minisign signature");
  auto bytes = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!bytes || !global) return invalid("not base64");
  Signature s;
  if (bytes->size() != 2 + s.key_id.size() + s.signature.size() || global->size() != s.global_signature.size())
    return invalid("wrong length");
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

// Everything that can be checked before a byte is downloaded: the key ids and
// the trusted comment's signature (over the signature and the comment).
Result<void> check_signature_frame(const PublicKey& key, const Signature& sig) {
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

// Checks the file's own signature, reading it through a mapping so that even a
// large file never sits in the heap.
Result<void> verify_file(int fd, const PublicKey& key, const Signature& sig) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  const unsigned char* data = reinterpret_cast<const unsigned char*>("");
  void* mapped = nullptr;
  if (size > 0) {
    mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return fail(errno_error(errno));
    data = static_cast<const unsigned char*>(mapped);
  }
  int rc;
  if (sig.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data, size, nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data());
  }
  if (mapped) ::munmap(mapped, size);
  if (rc != 0) return fail("the file does not match its signature");
  return {};
}

// --- the new file ------------------------------------------------------------------

// The downloaded executable, in the target's folder so that one rename puts it
// in place. Removed when it goes, unless it was renamed over the target.
struct StagedFile {
  std::filesystem::path target;  // the file finally named, through any links
  mode_t mode = 0;
  std::filesystem::path path;
  UniqueFd fd;
  bool installed = false;

  StagedFile() = default;
  StagedFile(StagedFile&& o) noexcept
      : target(std::move(o.target)),
        mode(o.mode),
        path(std::move(o.path)),
        fd(std::move(o.fd)),
        installed(std::exchange(o.installed, true)) {}
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    fd.reset();
    if (!installed && !path.empty()) ::unlink(path.c_str());
  }
};

Result<StagedFile> stage_beside(const std::filesystem::path& target) {
  StagedFile f;
  std::error_code ec;
  f.target = std::filesystem::canonical(target, ec);
  if (ec) return fail(AppError(target.string(), {ec.message()}));
  struct stat st {};
  if (::stat(f.target.c_str(), &st) != 0) return fail(AppError(f.target.string(), {errno_error(errno).message()}));
  if (!S_ISREG(st.st_mode)) return fail(AppError(f.target.string(), {"not a regular file"}));
  f.mode = st.st_mode;
  // Private (0600) until verified: nobody can run or change it meanwhile.
  std::string name = (f.target.parent_path() / ("." + f.target.filename().string() + ".update-XXXXXX")).string();
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd)
    return fail(
        AppError(fmt::format("cannot write in {}", f.target.parent_path().string()), {errno_error(errno).message()}));
  f.path = std::move(name);
  f.fd = std::move(fd);
  return f;
}

// Makes the verified file the target: its bits on disk, the target's
// permission bits, one rename, the folder flushed so the rename lasts.
Result<void> verify_and_install(StagedFile& f, const PublicKey& key, const Signature& sig) {
  if (::fsync(f.fd.get()) != 0) return fail(AppError::wrap(std::string(kInstallFailed), errno_error(errno)));
  if (auto ok = verify_file(f.fd.get(), key, sig); !ok) return fail(under(kRefused, ok.error()));
  // Only the permission bits: set-id bits are not handed to a downloaded file.
  if (::fchmod(f.fd.get(), f.mode & 0777) != 0 || ::fsync(f.fd.get()) != 0)
    return fail(AppError::wrap(std::string(kInstallFailed), errno_error(errno)));
  if (::close(f.fd.release()) != 0) return fail(AppError::wrap(std::string(kInstallFailed), errno_error(errno)));
  if (::rename(f.path.c_str(), f.target.c_str()) != 0)
    return fail(AppError::wrap(std::string(kInstallFailed), errno_error(errno)));
  f.installed = true;
  // The new file is in place whatever this gives; a failure here only means the
  // rename may not survive a crash, which is no reason to report a failed install.
  UniqueFd dir(::open(f.target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

std::optional<std::uint64_t> content_length(const HttpHead& head) {
  const std::string* value = head.find("content-length");
  if (!value || !all_digits(*value)) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

AppError status_error(long status) { return AppError(fmt::format("the server answered with status {}", status)); }

// --- the manifest ------------------------------------------------------------------

AppError manifest_error(std::string why) { return AppError("invalid update manifest", {std::move(why)}); }

// A text member that may be absent (or null): empty then.
Result<std::string> optional_text(const Json& manifest, std::string_view key) {
  const Json* v = manifest.find(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return fail(manifest_error(fmt::format("\"{}\" is not a text", key)));
  return v->as_string();
}

Result<std::string> required_text(const Json& object, std::string_view key) {
  const Json* v = object.find(key);
  if (!v || !v->is_string()) return fail(manifest_error(fmt::format("no text \"{}\"", key)));
  return v->as_string();
}

Result<std::optional<AvailableUpdate>> read_manifest(std::string_view body, const SemVer& current) {
  auto manifest = parse_json(body);
  if (!manifest) return fail(manifest_error(manifest.error().text()));
  if (!manifest->is_object()) return fail(manifest_error("not an object"));
  auto version_text = required_text(*manifest, "version");
  if (!version_text) return fail(version_text.error());
  auto version = parse_version(*version_text);
  if (!version) return fail(manifest_error(version.error().text()));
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
  for (const auto* r : {&notes, &date, &url, &signature})
    if (!*r) return fail(r->error());
  update.notes = std::move(*notes);
  update.date = std::move(*date);
  update.url = std::move(*url);
  update.signature = std::move(*signature);
  return update;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

Task<Result<std::optional<AvailableUpdate>>> check_update(std::string endpoint, std::string current_version) {
  auto current = parse_version(current_version);
  if (!current) co_return fail(under(kCheckFailed, current.error()));
  if (auto ok = check_address(endpoint); !ok) co_return fail(under(kCheckFailed, ok.error()));
  auto client = HttpClient::create();
  if (!client) co_return fail(under(kCheckFailed, client.error()));
  HttpRequest request;
  request.url = std::move(endpoint);
  auto reply = co_await send_and_read(*client, std::move(request), is_success);
  if (!reply) co_return fail(under(kCheckFailed, reply.error()));
  if (!is_success(reply->head.status)) co_return fail(under(kCheckFailed, status_error(reply->head.status)));
  if (!reply->body) co_return fail(under(kCheckFailed, reply->body.error()));
  auto update = read_manifest(*reply->body, *current);
  if (!update) co_return fail(under(kCheckFailed, update.error()));
  co_return std::move(*update);
}

Task<Result<void>> install_update(AvailableUpdate update, std::string public_key, std::filesystem::path target,
                                  UpdateProgressFn progress) {
  if (!sodium_ready()) co_return fail(AppError(std::string(kRefused), {"the signature library did not start"}));
  auto key = parse_public_key(public_key);
  if (!key) co_return fail(under(kRefused, key.error()));
  auto sig = parse_signature(update.signature);
  if (!sig) co_return fail(under(kRefused, sig.error()));
  if (auto ok = check_signature_frame(*key, *sig); !ok) co_return fail(under(kRefused, ok.error()));
  if (auto ok = check_address(update.url); !ok) co_return fail(under(kDownloadFailed, ok.error()));

  auto staged = co_await on_blocking_pool([&] { return stage_beside(target); });
  if (!staged) co_return fail(AppError(std::string(kInstallFailed), {std::string(kBackgroundFailed)}));
  if (!*staged) co_return fail(under(kInstallFailed, staged->error()));
  StagedFile file = std::move(**staged);

  auto client = HttpClient::create();
  if (!client) co_return fail(under(kDownloadFailed, client.error()));
  HttpRequest request;
  request.url = update.url;
  auto exchange = co_await client->send(std::move(request));
  if (!exchange) co_return fail(under(kDownloadFailed, exchange.error()));
  if (!is_success(exchange->head().status))
    co_return fail(under(kDownloadFailed, status_error(exchange->head().status)));
  const auto announced = content_length(exchange->head());
  if (progress) progress(UpdateStarted{announced});

  // One write at a time: the transfer holds back what arrives meanwhile, so
  // only a piece of the file is ever in memory.
  std::uint64_t received = 0;
  while (true) {
    auto chunk = co_await exchange->next_chunk();
    if (!chunk) co_return fail(under(kDownloadFailed, chunk.error()));
    if (!*chunk) break;
    auto wrote = co_await on_blocking_pool([&] { return write_all(file.fd.get(), **chunk); });
    if (!wrote) co_return fail(AppError(std::string(kDownloadFailed), {std::string(kBackgroundFailed)}));
    if (!*wrote) co_return fail(under(kDownloadFailed, wrote->error()));
    received += (*chunk)->size();
    if (progress) progress(UpdateProgress{(*chunk)->size()});
  }
  if (announced && received != *announced)
    co_return fail(AppError(std::string(kDownloadFailed),
                            {fmt::format("the download ended after {} of {} bytes", received, *announced)}));
  if (progress) progress(UpdateFinished{});

  auto installed = co_await on_blocking_pool([&] { return verify_and_install(file, *key, *sig); });
  if (!installed) co_return fail(AppError(std::string(kInstallFailed), {std::string(kBackgroundFailed)}));
  if (!*installed) co_return fail(installed->error());
  co_return Result<void>();
}

}  // namespace

void write_json(JsonWriter& w, const UpdateEvent& event) {
  w.begin_object();
  if (const auto* started = std::get_if<UpdateStarted>(&event)) {
    w.field("event", "Started").key("data").begin_object().key("contentLength");
    if (started->content_length)
      w.u64(*started->content_length);
    else
      w.null();
    w.end_object();
  } else if (const auto* piece = std::get_if<UpdateProgress>(&event)) {
    w.field("event", "Progress").key("data").begin_object().field_u64("chunkLength", piece->chunk_length).end_object();
  } else {
    w.field("event", "Finished");
  }
  w.end_object();
}

Updater::Updater(std::string endpoint, std::string public_key, std::filesystem::path target)
    : endpoint_(std::move(endpoint)), public_key_(std::move(public_key)), target_(std::move(target)) {}

Task<Result<std::optional<AvailableUpdate>>> Updater::check(std::string current_version) const {
  return check_update(endpoint_, std::move(current_version));
}

Task<Result<void>> Updater::download_and_install(AvailableUpdate update, UpdateProgressFn progress) const {
  return install_update(std::move(update), public_key_, target_, std::move(progress));
}

}  // namespace kasmo
