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

namespace kasmo {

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
std::shared_ptr<std::mutex> download_lock(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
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
    if (name.starts_with(prefix) && !name.ends_with(".part")) {
      hit = folder / std::string(name);
      break;
    }
  }
  ::closedir(dir);
  return hit;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::filesystem::path> fetch_meeting_audio(AppHandle& app, const std::string& id,
                                                  const std::filesystem::path& folder, const std::string& lang) {
  if (auto ok = check_meeting_id(id, true); !ok) return fail(ok.error());
  const std::filesystem::path part = folder / (id + ".part");
  auto turn = download_lock(part.string());
  std::lock_guard mine(*turn);

  if (auto hit = cached_file(folder, id)) return *hit;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(system_error(ec));

  auto token = load_token(app);
  if (!token) return fail(std::string(kUnauthorized));
  auto client = http_client();
  if (!client) return fail(client.error());
  HttpRequest request;
  request.method = "GET";
  request.url = api_base() + "/api/v1/meetings/" + id + "/audio";
  request.header("Authorization", "Bearer " + *token);
  token.reset();
  add_context_headers(request, lang);

  Fd file;
  bool ok_status = false;
  std::filesystem::path target;
  std::string error_body;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpHead& head) -> Result<bool> {
    ok_status = head.status >= 200 && head.status <= 299;
    if (!ok_status) return true;  // read for the error text
    target = folder / (id + "." + std::string(audio_extension(head.find("content-type"))));
    file.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) return fail(errno_error(errno));
    return true;
  };
  handlers.on_chunk = [&](std::string_view piece) -> Result<void> {
    if (!ok_status) {
      error_body.append(piece);
      return {};
    }
    return write_all(file.fd, piece);
  };

  auto exchange = client->send(request, handlers);
  if (!exchange) return fail(AppError::wrap(std::string(kCannotConnect), exchange.error()));
  if (!ok_status) {
    std::optional<std::string_view> text;
    if (exchange->body) text = error_body;
    return fail(server_error(exchange->head.status, text));
  }
  if (!exchange->body) return fail(exchange->body.error());
  if (std::rename(part.c_str(), target.c_str()) != 0) return fail(errno_error(errno));
  return target;
}

Result<std::string> audio_file(AppHandle& app, const std::string& id, const std::string& lang) {
  auto cache = app.path().app_cache_dir();
  if (!cache) return fail(cache.error());
  auto file = fetch_meeting_audio(app, id, *cache / "audio", lang);
  if (!file) return fail(file.error());
  return utf8_lossy(file->string());
}

}  // namespace kasmo
