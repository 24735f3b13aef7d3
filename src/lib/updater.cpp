#include "lib/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/http.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "lib/update_readers.hpp"

namespace kasmo {

namespace {

constexpr std::string_view kCheckFailed = "update check failed";
constexpr std::string_view kDownloadFailed = "update download failed";
constexpr std::string_view kRefused = "update refused";
constexpr std::string_view kInstallFailed = "update install failed";
constexpr std::string_view kBackgroundFailed = "background task failed";

// The manifest is a few hundred bytes; a host that sends more is not sending one.
constexpr std::size_t kManifestLimit = 1 << 20;
// What mkostemp puts in place of the XXXXXX of the staged file's name.
constexpr std::size_t kStagedSuffixLength = 6;

AppError under(std::string_view message, const AppError& inner) { return AppError::wrap(std::string(message), inner); }

// --- the signature -----------------------------------------------------------------

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Checks the file's own signature, reading it through a mapping so that even a
// large file never sits in the heap.
Result<void> verify_file(int fd, const MinisignPublicKey& key, const MinisignSignature& sig) {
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
// in place. Removed when it goes, unless it was renamed over the target. Its
// descriptor holds an exclusive flock for the file's whole life, so that the
// next update's clean-up can tell it from one that a crash left behind.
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
    // The name goes while the lock is still held.
    if (!installed && !path.empty()) ::unlink(path.c_str());
    fd.reset();
  }
};

std::string staged_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".update-"; }

// The end of a staged file's name: kStagedSuffixLength letters and digits.
std::string random_suffix() {
  constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::array<unsigned char, kStagedSuffixLength> bytes{};
  // Only unpredictable enough not to collide; a short read leaves zeros.
  (void)::getrandom(bytes.data(), bytes.size(), 0);
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

Result<StagedFile> stage_beside(const std::filesystem::path& target) {
  StagedFile f;
  std::error_code ec;
  f.target = std::filesystem::canonical(target, ec);
  if (ec) return fail(AppError(target.string(), {ec.message()}));
  struct stat st {};
  if (::stat(f.target.c_str(), &st) != 0) return fail(AppError(f.target.string(), {errno_error(errno).message()}));
  if (!S_ISREG(st.st_mode)) return fail(AppError(f.target.string(), {"not a regular file"}));
  f.mode = st.st_mode;
  const auto folder = f.target.parent_path();
  auto cannot_write = [&](int err) {
    return fail(AppError(fmt::format("cannot write in {}", folder.string()), {errno_error(err).message()}));
  };
  // Private (0600) until verified: nobody can run or change it meanwhile. Its
  // lock is held before its name appears, so no clean-up can take it.
  auto file = UnnamedLockedFile::create(folder, 0600);
  if (!file) return cannot_write(file.error());
  for (int attempt = 0;; ++attempt) {
    std::string name = staged_prefix(f.target) + random_suffix();
    if (auto named = file->take_name(name); !named) {
      if (named.error() == EEXIST && attempt < 100) continue;
      return cannot_write(named.error());
    }
    f.path = folder / name;
    f.fd = file->release();
    return f;
  }
}

// Removes the staged files that downloads which never ended left beside
// `target`: regular files with the staged name whose lock can be taken. Never
// follows a link and touches no other name. Whatever cannot be removed stays.
void remove_stale_staged(const std::filesystem::path& target) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(target, ec);
  if (ec) return;
  const std::string prefix = staged_prefix(real);
  auto is_staged_name = [&](const std::string& name) {
    return name.size() == prefix.size() + kStagedSuffixLength && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
  };
  UniqueFd dir(::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  // The names first: removing entries while the folder is read may skip some.
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(real.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (std::string name = it->path().filename().string(); is_staged_name(name)) names.push_back(std::move(name));
  for (const auto& name : names) {
    // A download that still writes its file holds its lock.
    auto locked = try_lock_file(dir.get(), name, LOCK_EX);
    // Removed under the lock, and only while the name is still this file.
    if (locked.fd && still_names(dir.get(), name, locked.fd.get())) ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

// Makes the verified file the target: its bits on disk, the target's
// permission bits, one rename, the folder flushed so the rename lasts.
Result<void> verify_and_install(StagedFile& f, const MinisignPublicKey& key, const MinisignSignature& sig) {
  if (::fsync(f.fd.get()) != 0) return fail(AppError::wrap(std::string(kInstallFailed), errno_error(errno)));
  if (auto ok = verify_file(f.fd.get(), key, sig); !ok) return fail(under(kRefused, ok.error()));
  // Only the permission bits: set-id bits are not handed to a downloaded file.
  if (::fchmod(f.fd.get(), f.mode & 0777) != 0 || ::fsync(f.fd.get()) != 0)
    return fail(AppError::wrap(std::string(kInstallFailed), errno_error(errno)));
  // Renamed while the descriptor still holds the lock, so that no clean-up
  // takes the file on its way; its bytes are on disk, so closing loses nothing.
  if (::rename(f.path.c_str(), f.target.c_str()) != 0)
    return fail(AppError::wrap(std::string(kInstallFailed), errno_error(errno)));
  f.installed = true;
  f.fd.reset();
  // The new file is in place whatever this gives; a failure here only means the
  // rename may not survive a crash, which is no reason to report a failed install.
  UniqueFd dir(::open(f.target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

AppError status_error(long status) { return AppError(fmt::format("the server answered with status {}", status)); }

bool is_success(long status) { return status >= 200 && status <= 299; }

// A request of the update that began at `first`: every redirect held to that
// address's rule, and no wait without end.
HttpRequest update_request(std::string url, const std::string& first, std::chrono::milliseconds connect) {
  HttpRequest request;
  request.url = std::move(url);
  request.check_redirect = [first](const std::string& target) { return check_update_address(target, first); };
  request.connect_timeout = connect;
  return request;
}

Task<Result<std::optional<AvailableUpdate>>> check_update(std::string endpoint, std::string current_version,
                                                          UpdateLimits limits) {
  auto current = parse_version(current_version);
  if (!current) co_return fail(under(kCheckFailed, current.error()));
  if (auto ok = check_update_address(endpoint, endpoint); !ok) co_return fail(under(kCheckFailed, ok.error()));
  auto client = HttpClient::create();
  if (!client) co_return fail(under(kCheckFailed, client.error()));
  HttpRequest request = update_request(endpoint, endpoint, limits.connect);
  request.stall_timeout = limits.check_stall;
  request.total_timeout = limits.check_total;
  auto exchange = co_await client->send(std::move(request));
  if (!exchange) co_return fail(under(kCheckFailed, exchange.error()));
  if (!is_success(exchange->head().status)) co_return fail(under(kCheckFailed, status_error(exchange->head().status)));
  auto body = co_await exchange->read_all(kManifestLimit);
  if (!body) co_return fail(under(kCheckFailed, body.error()));
  auto update = read_update_manifest(*body, *current);
  if (!update) co_return fail(under(kCheckFailed, update.error()));
  co_return std::move(*update);
}

AppError too_large_error(std::uint64_t limit) {
  return AppError(std::string(kDownloadFailed), {fmt::format("the file is larger than {} bytes", limit)});
}

// `first`: the manifest's address, where the update began.
Task<Result<void>> install_update(AvailableUpdate update, std::string first, std::string public_key,
                                  std::filesystem::path target, UpdateLimits limits, UpdateProgressFn progress) {
  // Whatever else comes of this update, the leftovers of earlier ones go; a
  // clean-up that could not run is no reason to refuse it.
  (void)co_await on_blocking_pool([&] {
    remove_stale_staged(target);
    return true;
  });
  if (!sodium_ready()) co_return fail(AppError(std::string(kRefused), {"the signature library did not start"}));
  auto key = parse_minisign_public_key(public_key);
  if (!key) co_return fail(under(kRefused, key.error()));
  auto sig = parse_minisign_signature(update.signature);
  if (!sig) co_return fail(under(kRefused, sig.error()));
  if (auto ok = check_signature_frame(*key, *sig); !ok) co_return fail(under(kRefused, ok.error()));
  if (auto ok = check_update_address(update.url, first); !ok) co_return fail(under(kDownloadFailed, ok.error()));

  auto staged = co_await on_blocking_pool([&] { return stage_beside(target); });
  if (!staged) co_return fail(AppError(std::string(kInstallFailed), {std::string(kBackgroundFailed)}));
  if (!*staged) co_return fail(under(kInstallFailed, staged->error()));
  StagedFile file = std::move(**staged);

  auto client = HttpClient::create();
  if (!client) co_return fail(under(kDownloadFailed, client.error()));
  HttpRequest request = update_request(update.url, first, limits.connect);
  request.stall_timeout = limits.download_stall;
  request.stall_rate = limits.download_rate;
  auto exchange = co_await client->send(std::move(request));
  if (!exchange) co_return fail(under(kDownloadFailed, exchange.error()));
  if (!is_success(exchange->head().status))
    co_return fail(under(kDownloadFailed, status_error(exchange->head().status)));
  const auto announced = exchange->head().content_length();
  if (announced && *announced > limits.download_bytes) co_return fail(too_large_error(limits.download_bytes));
  if (progress) progress(UpdateStarted{announced});

  // One write at a time: the transfer holds back what arrives meanwhile, so
  // only a piece of the file is ever in memory.
  std::uint64_t received = 0;
  while (true) {
    auto chunk = co_await exchange->next_chunk();
    if (!chunk) co_return fail(under(kDownloadFailed, chunk.error()));
    if (!*chunk) break;
    if (announced && (*chunk)->size() > *announced - received)
      co_return fail(AppError(std::string(kDownloadFailed),
                              {fmt::format("the server sent more than the {} bytes it announced", *announced)}));
    if ((*chunk)->size() > limits.download_bytes - received) co_return fail(too_large_error(limits.download_bytes));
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

Updater::Updater(std::string endpoint, std::string public_key, std::filesystem::path target, UpdateLimits limits)
    : endpoint_(std::move(endpoint)), public_key_(std::move(public_key)), target_(std::move(target)), limits_(limits) {}

Task<Result<std::optional<AvailableUpdate>>> Updater::check(std::string current_version) const {
  return check_update(endpoint_, std::move(current_version), limits_);
}

Task<Result<void>> Updater::download_and_install(AvailableUpdate update, UpdateProgressFn progress) const {
  return install_update(std::move(update), endpoint_, public_key_, target_, limits_, std::move(progress));
}

}  // namespace kasmo
