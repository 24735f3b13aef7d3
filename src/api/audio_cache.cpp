/*
 * Downloads a meeting's audio into a cache folder once and hands back its path.
 * fetch_meeting_audio makes callers for the same id and folder wait in turn on an async lock keyed
 * by the id.part path. It returns an existing id.* file if there is one; otherwise it fetches the
 * audio with the stored token, streams it into id.part and renames that to id.EXT, with EXT chosen
 * by audio_extension from the Content-Type. Blocking filesystem work runs on the blocking pool,
 * and a failed pool task becomes "background task failed".
 */
#include "api/audio_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "api/commands.hpp"
#include "api/http.hpp"
#include "api/meetings.hpp"
#include "api/service.hpp"
#include "api/session.hpp"
#include "api/text.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace kasmo {

// A null type, or one with any byte outside printable ASCII (tab allowed), is treated as empty.
// The first rule whose text occurs wins, case-sensitively, with "mp3" as the fallback. For example
// "audio/mp4" gives "m4a", while "Audio/OGG" gives "mp3".
std::string_view audio_extension(const std::string* content_type) {
  std::string_view type;
  if (content_type) type = *content_type;
  for (unsigned char c : type) {
    if ((c < 0x20 && c != '\t') || c > 0x7E) {
      type = {};
      break;
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"mpeg", "mp3"}, {"webm", "webm"}, {"mp4", "m4a"}, {"ogg", "ogg"}, {"wav", "wav"}, {"flac", "flac"},
  };
  for (const auto& [part, ext] : kRules)
    if (type.find(part) != std::string_view::npos) return ext;
  return "mp3";
}

namespace {

// One lock per temporary file, alive while some call holds or waits for it.
std::shared_ptr<AsyncMutex> download_lock(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<AsyncMutex>> locks;
  std::lock_guard lock(guard);
  // Expired entries are pruned on every call, so the map keeps only keys that some caller still
  // holds or waits on. While any caller holds the lock, everyone asking with the same key gets the
  // same mutex.
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[key];
  auto held = slot.lock();
  if (!held) {
    held = AsyncMutex::make();
    slot = held;
  }
  return held;
}

// The first entry named `id` + "." that does not end in ".part", in the order
// the folder yields them. A folder that cannot be read has none.
std::optional<std::filesystem::path> cached_file(const std::filesystem::path& folder, const std::string& id) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  const std::string prefix = id + ".";
  std::optional<std::filesystem::path> hit;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The "id." prefix keeps id "ab" from matching "abc.mp3", and skipping ".part" passes over a
    // download in progress.
    if (name.starts_with(prefix) && !name.ends_with(".part")) {
      hit = folder / std::string(name);
      break;
    }
  }
  ::closedir(dir);
  return hit;
}

}  // namespace

Task<Result<std::filesystem::path>> fetch_meeting_audio(AppHandle& app, std::string id, std::filesystem::path folder,
                                                        std::string lang) {
  if (auto ok = check_meeting_id(id, true); !ok) co_return fail(ok.error());
  const std::filesystem::path part = folder / (id + ".part");
  // A second call for the same id waits here and then finds the first call's renamed file.
  auto turn = download_lock(part.string());
  auto mine = co_await turn->lock();
  constexpr std::string_view kBackgroundFailed = "background task failed";

  // A listing that fails, also as a background task, is a miss.
  auto hit = co_await on_blocking_pool([&] { return cached_file(folder, id); });
  if (hit && *hit) co_return std::move(**hit);
  auto created = co_await on_blocking_pool([&]() -> Result<void> {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(system_error(ec));
    return {};
  });
  if (!created) co_return fail(std::string(kBackgroundFailed));
  if (!*created) co_return fail(created->error());

  auto token = load_token(app);
  if (!token) co_return fail(std::string(kUnauthorized));
  auto client = http_client();
  if (!client) co_return fail(client.error());
  HttpRequest request;
  request.method = "GET";
  request.url = api_base() + "/api/v1/meetings/" + id + "/audio";
  request.header("Authorization", "Bearer " + *token);
  token.reset();
  add_context_headers(request, lang);

  auto exchange = co_await client->send(std::move(request));
  if (!exchange) co_return fail(AppError::wrap(std::string(kCannotConnect), exchange.error()));
  const HttpHead& head = exchange->head();
  // Any status outside 2xx fails. The body is read for server_error's message; a body that cannot
  // be read gives no text.
  if (head.status < 200 || head.status > 299) {
    auto body = co_await exchange->read_all();
    std::optional<std::string_view> text;
    if (body) text = *body;
    co_return fail(server_error(head.status, text));
  }
  // A missing header passes null, which gives the "mp3" fallback.
  const std::filesystem::path target = folder / (id + "." + std::string(audio_extension(head.find("content-type"))));

  auto opened = co_await on_blocking_pool([&]() -> Result<UniqueFd> {
    // O_TRUNC overwrites any id.part left by an earlier attempt that failed before its rename.
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(errno_error(errno));
    return fd;
  });
  if (!opened) co_return fail(std::string(kBackgroundFailed));
  if (!*opened) co_return fail(opened->error());
  UniqueFd file = std::move(**opened);
  // One write at a time: the transfer holds back what comes meanwhile.
  while (true) {
    auto chunk = co_await exchange->next_chunk();
    if (!chunk) co_return fail(chunk.error());
    // An empty chunk ends the stream.
    if (!*chunk) break;
    auto wrote = co_await on_blocking_pool([&] { return write_all(file.get(), **chunk); });
    if (!wrote) co_return fail(std::string(kBackgroundFailed));
    if (!*wrote) co_return fail(wrote->error());
  }
  auto renamed = co_await on_blocking_pool([&]() -> Result<void> {
    // Only a complete download gets the final name, so cached_file never picks up a partial one.
    if (std::rename(part.c_str(), target.c_str()) != 0) return fail(errno_error(errno));
    return {};
  });
  if (!renamed) co_return fail(std::string(kBackgroundFailed));
  if (!*renamed) co_return fail(renamed->error());
  co_return target;
}

Task<Result<std::string>> audio_file(AppHandle& app, std::string id, std::string lang) {
  auto cache = app.path().app_cache_dir();
  if (!cache) co_return fail(cache.error());
  auto file = co_await fetch_meeting_audio(app, std::move(id), *cache / "audio", std::move(lang));
  if (!file) co_return fail(file.error());
  co_return utf8_lossy(file->string());
}

}  // namespace kasmo
