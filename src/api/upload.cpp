// The recording upload: the file is streamed to the service in chunks, each
// announced as "upload-progress", and deleted only after a JSON success reply.

#include "api/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "api/commands.hpp"
#include "api/http.hpp"
#include "api/service.hpp"
#include "api/session.hpp"
#include "api/text.hpp"
#include "core/fs.hpp"
#include "recorder/recordings_dir.hpp"

namespace kasmo {

std::uint64_t duration_seconds(double seconds) {
  const double r = std::round(seconds);  // halves away from zero
  if (std::isnan(r) || r <= 0.0) return 0;
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t when = static_cast<std::time_t>(secs);
  std::tm local{};
  ::localtime_r(&when, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac % 1'000'000 == 0) {
    if (frac != 0) out += fmt::format(".{:03}", frac / 1'000'000);
  } else if (frac % 1'000 == 0) {
    out += fmt::format(".{:06}", frac / 1'000);
  } else {
    out += fmt::format(".{:09}", frac);
  }
  const long offset = local.tm_gmtoff;
  const long minutes = (std::labs(offset) + 30) / 60;
  // An offset that rounds to zero minutes is "+00:00", whatever its sign.
  out += fmt::format("{}{:02}:{:02}", offset < 0 && minutes != 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

std::string form_urlencode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string upload_query(std::string_view title, std::string_view kind, std::string_view date,
                         std::uint64_t duration_sec, const std::vector<std::string>& participants) {
  std::string joined;
  for (std::size_t i = 0; i < participants.size(); ++i) {
    if (i) joined += ',';
    joined += participants[i];
  }
  const std::pair<std::string_view, std::string> pairs[] = {
      {"title", std::string(trim_unicode_space(title))},
      {"ext", "wav"},
      {"kind", std::string(kind)},
      {"date", std::string(date)},
      {"durationSec", std::to_string(duration_sec)},
      {"participants", joined},
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(key);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

namespace {

struct FileCloser {
  int fd = -1;
  explicit FileCloser(int f) : fd(f) {}
  ~FileCloser() { close(); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The request body: the open recording, read one chunk at a time; every chunk
// read is announced before the client takes it. A chunk goes straight into the
// client's buffer when it fits there, so the bytes are not copied twice.
class UploadStream final : public HttpBodySource {
 public:
  UploadStream(AppHandle& app, int fd, std::uint64_t total) : app_(app), file_(fd), total_(total) {}

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    if (pending_.empty()) {
      auto chunk = next_chunk(buffer, capacity);
      if (!chunk) return fail(chunk.error());
      if (chunk->data() == buffer || chunk->empty()) return chunk->size();
      pending_ = *chunk;
    }
    const std::size_t n = std::min(capacity, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.remove_prefix(n);
    return n;
  }

 private:
  // Reads the next chunk into `buffer` when it has room for a whole one, else
  // into a buffer of our own; announces it.
  Result<std::string_view> next_chunk(char* buffer, std::size_t capacity) {
    if (file_.fd < 0) return std::string_view();
    // The request announced `total` bytes: never read past them.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunkBytes, total_ - sent_));
    char* into = buffer;
    if (capacity < want) {
      if (!own_) own_ = std::make_unique<char[]>(kUploadChunkBytes);
      into = own_.get();
    }
    std::size_t filled = 0;
    while (filled < want) {
      ssize_t n = ::read(file_.fd, into + filled, want - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        file_.close();
        return fail(errno_error(err));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) {
      file_.close();
      if (sent_ < total_) return fail("the recording ended before its announced length");
      return std::string_view();
    }
    sent_ += filled;
    JsonWriter w;
    w.begin_object().field_u64("sent", sent_).field_u64("total", total_).end_object();
    app_.emit("upload-progress", w.take());
    return std::string_view(into, filled);
  }

  AppHandle& app_;
  FileCloser file_;
  std::uint64_t sent_ = 0;
  const std::uint64_t total_;
  std::unique_ptr<char[]> own_;
  std::string_view pending_;
};

constexpr std::string_view kUploadBroken = "Yükleme sırasında bağlantı koptu";

}  // namespace

Result<Json> upload_recording(AppHandle& app, const std::string& path, const std::string& title,
                              const std::string& kind, double seconds, const std::vector<std::string>& participants,
                              const std::string& lang) {
  if (auto inside = check_recording_path(app, path); !inside) return fail(inside.error());
  const std::uint64_t duration = duration_seconds(seconds);

  auto token = load_token(app);
  if (!token) return fail(std::string(kUnauthorized));

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError("Kayıt dosyası açılamadı", {errno_error(errno).message()}));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    AppError e = errno_error(errno);
    ::close(fd);
    return fail(std::move(e));
  }
  UploadStream stream(app, fd, static_cast<std::uint64_t>(st.st_size));

  const std::string date = rfc3339_local(std::chrono::system_clock::now());
  auto client = http_client();
  if (!client) return fail(client.error());
  HttpRequest request;
  request.method = "POST";
  request.url = api_base() + "/api/v1/meetings?" + upload_query(title, kind, date, duration, participants);
  request.header("Authorization", "Bearer " + *token);
  token.reset();
  add_context_headers(request, lang);
  request.header("Content-Type", "audio/wav");
  request.stream = &stream;
  request.stream_length = static_cast<std::uint64_t>(st.st_size);

  auto reply = send_and_read(*client, request);
  if (!reply) return fail(AppError::wrap(std::string(kUploadBroken), reply.error()));
  auto body = success_body(*reply);
  if (!body) return fail(body.error());
  auto value = parse_json(*body);
  if (!value) return fail(value.error());

  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return std::move(*value);
}

}  // namespace kasmo
