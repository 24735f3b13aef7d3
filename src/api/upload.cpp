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
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "api/commands.hpp"
#include "api/http.hpp"
#include "api/service.hpp"
#include "api/session.hpp"
#include "api/text.hpp"
#include "core/fs.hpp"
#include "core/task.hpp"
#include "core/unique_fd.hpp"
#include "recorder/recordings_dir.hpp"

namespace kasmo {

// Rounds first, then clamps: 2.5 gives 3, -0.4 gives 0 and 1e30 gives UINT64_MAX. The upper test
// is needed because 18446744073709551616 is 2^64, and converting a double at or above it to
// uint64_t is undefined.
std::uint64_t duration_seconds(double seconds) {
  const double r = std::round(seconds);  // halves away from zero
  if (std::isnan(r) || r <= 0.0) return 0;
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

// Splits the time into whole seconds and a non-negative nanosecond fraction; for -1.5 s the
// division gives -1 and -500000000, which become -2 and 500000000, so the text shows second 58 and
// ".500".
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
  // 500000000 ns prints ".500", 2000 ns prints ".000002" and 1500 ns prints ".000001500".
  if (frac % 1'000'000 == 0) {
    if (frac != 0) out += fmt::format(".{:03}", frac / 1'000'000);
  } else if (frac % 1'000 == 0) {
    out += fmt::format(".{:06}", frac / 1'000);
  } else {
    out += fmt::format(".{:09}", frac);
  }
  // `tm_gmtoff` is seconds east of UTC; 30 is added before dividing so seconds round to the
  // nearest minute: -12600 gives 210 minutes, "-03:30".
  const long offset = local.tm_gmtoff;
  const long minutes = (std::labs(offset) + 30) / 60;
  // An offset that rounds to zero minutes is "+00:00", whatever its sign.
  out += fmt::format("{}{:02}:{:02}", offset < 0 && minutes != 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

// Each byte is handled on its own, so a multi-byte UTF-8 character is escaped byte by byte: "é"
// gives "%C3%A9" and "a b&c" gives "a+b%26c".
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

// Participants are joined before encoding, so the commas are escaped too: {"A", "B"} gives
// "participants=A%2CB" and an empty list gives "participants=". Keys keep the order of `pairs`.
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

// The request body: the open recording, read one chunk at a time on the
// blocking pool; every chunk read is announced before the client takes it.
class UploadStream final : public HttpBodySource, public std::enable_shared_from_this<UploadStream> {
 public:
  // `total` is the length the request announces; `read` stops handing out bytes once that many
  // have been read from the file.
  UploadStream(AppHandle& app, UniqueFd file, std::uint64_t total)
      : app_(app), file_(std::make_shared<UniqueFd>(std::move(file))), total_(total) {}

  // Order matters: leftover bytes of the current chunk first, then any stored read error, then the
  // end of the body, and only then a new background read. `reading_` keeps at most one read in
  // flight; `std::nullopt` means no bytes yet, and the pool task calls `ready` once the chunk is
  // stored.
  Result<std::optional<std::size_t>> read(char* buffer, std::size_t capacity, const HttpResume& ready) override {
    std::lock_guard lock(mutex_);
    if (taken_ < chunk_.size()) {
      // A chunk larger than the client's buffer is handed out over several calls: 262144 bytes
      // into a 65536-byte buffer takes four.
      const std::size_t n = std::min(capacity, chunk_.size() - taken_);
      std::memcpy(buffer, chunk_.data() + taken_, n);
      taken_ += n;
      return n;
    }
    if (error_) return fail(*error_);
    // The request announced `total` bytes: never read past them.
    if (sent_ == total_) return std::size_t{0};
    if (!reading_) {
      reading_ = true;
      read_next(ready);
    }
    return std::nullopt;
  }

  // Starts the body again from offset 0 and clears any stored error.
  bool rewind() override {
    std::lock_guard lock(mutex_);
    ++generation_;  // a read still under way is dropped when it comes back
    sent_ = 0;
    chunk_.clear();
    taken_ = 0;
    error_.reset();
    reading_ = false;
    return true;
  }

 private:
  // Runs with `mutex_` held by `read`, so the offset and generation captured here are consistent.
  // With a total of 600000, the reads ask for 262144, 262144 and 75712 bytes. `pread` takes an
  // explicit offset, so no shared file position is involved, and the captured `self` keeps the
  // stream alive until the task finishes.
  void read_next(const HttpResume& ready) {
    const std::uint64_t offset = sent_;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunkBytes, total_ - sent_));
    blocking_pool().spawn([self = shared_from_this(), generation = generation_, offset, want, ready] {
      std::string chunk(want, '\0');
      std::size_t filled = 0;
      std::optional<AppError> error;
      // Short reads are retried until the chunk is full; EINTR is retried too. A return of 0 means
      // the file ended early: a partial chunk is still passed on, and the next read starting at
      // the end finds nothing and fails.
      while (filled < want) {
        ssize_t n =
            ::pread(self->file_->get(), chunk.data() + filled, want - filled, static_cast<off_t>(offset + filled));
        if (n < 0) {
          if (errno == EINTR) continue;
          error = errno_error(errno);
          break;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
      }
      if (!error && filled == 0) error = AppError("the recording ended before its announced length");
      chunk.resize(filled);
      self->chunk_read(generation, std::move(chunk), std::move(error));
      // The chunk is stored before `ready` runs, so the read that follows finds it.
      ready();
    });
  }

  // A result carrying an older generation belongs to a read from before `rewind` and is dropped.
  // On success `sent_` moves past the chunk, and the progress event is emitted outside the lock
  // with the count copied inside it, e.g. {"sent":262144,"total":600000}.
  void chunk_read(std::uint64_t generation, std::string chunk, std::optional<AppError> error) {
    std::uint64_t sent;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;
      reading_ = false;
      if (error) {
        error_ = std::move(error);
        file_->reset();
        return;
      }
      sent_ += chunk.size();
      sent = sent_;
      chunk_ = std::move(chunk);
      taken_ = 0;
    }
    JsonWriter w;
    w.begin_object().field_u64("sent", sent).field_u64("total", total_).end_object();
    app_.emit("upload-progress", w.take());
  }

  AppHandle& app_;
  std::shared_ptr<UniqueFd> file_;
  const std::uint64_t total_;
  std::mutex mutex_;
  // Bumped by each `rewind`; pool tasks carry the value they started with.
  std::uint64_t generation_ = 0;
  // Bytes read from the file so far, not bytes the client has taken.
  std::uint64_t sent_ = 0;
  std::string chunk_;  // the last chunk read, handed out from `taken_` on
  std::size_t taken_ = 0;
  std::optional<AppError> error_;
  // True while one pool task is reading.
  bool reading_ = false;
};

// The user-facing message for a failed send; the transport error is wrapped under it.
constexpr std::string_view kUploadBroken = "Yükleme sırasında bağlantı koptu";
constexpr std::string_view kCannotOpen = "Kayıt dosyası açılamadı";

}  // namespace

// Steps run in order: path check, duration, token, opening on the blocking pool, request, send,
// success check and JSON parse. Every failure returns before `remove_recording`, so the recording
// is removed only after a parsed success reply.
Task<Result<Json>> upload_recording(AppHandle& app, std::string path, std::string title, std::string kind,
                                    double seconds, std::vector<std::string> participants, std::string lang) {
  auto recording = check_recording_path(app, path);
  if (!recording) co_return fail(recording.error());
  const std::uint64_t duration = duration_seconds(seconds);

  auto token = load_token(app);
  if (!token) co_return fail(std::string(kUnauthorized));

  // Only a regular file: a folder or a device would announce a length it does not have.
  auto opened = co_await on_blocking_pool([&] { return open_recording(*recording); });
  // The outer check is for the background task itself, the inner one for the open.
  if (!opened) co_return fail(AppError(std::string(kCannotOpen), {"background task failed"}));
  if (!*opened) co_return fail(AppError(std::string(kCannotOpen), {opened->error().text()}));
  const std::uint64_t total = (*opened)->size;
  // The file's status at opening time, passed on to the removal below.
  const struct stat sent = (*opened)->status;
  auto stream = std::make_shared<UploadStream>(app, std::move((*opened)->fd), total);

  // The query date is taken at the moment of upload, in local time.
  const std::string date = rfc3339_local(std::chrono::system_clock::now());
  auto client = http_client();
  if (!client) co_return fail(client.error());
  HttpRequest request;
  request.method = "POST";
  request.url = api_base() + "/api/v1/meetings?" + upload_query(title, kind, date, duration, participants);
  request.header("Authorization", "Bearer " + *token);
  // The header now holds its own string, so the token is dropped from this frame before the long
  // send.
  token.reset();
  add_context_headers(request, lang);
  request.header("Content-Type", "audio/wav");
  request.stream = std::move(stream);
  // Matches the `total` at which `UploadStream::read` reports the end of the body.
  request.stream_length = total;

  auto reply = co_await send_and_read(*client, std::move(request));
  // A transport failure is reported under `kUploadBroken`, with the underlying error wrapped
  // inside it.
  if (!reply) co_return fail(AppError::wrap(std::string(kUploadBroken), reply.error()));
  auto body = success_body(*reply);
  if (!body) co_return fail(body.error());
  auto value = parse_json(*body);
  if (!value) co_return fail(value.error());

  // Only the file sent: another may have been renamed over it meanwhile (a
  // restore, a copy, a second process). A file that stays is uploaded again
  // later, not lost.
  (void)remove_recording(*recording, &sent);
  co_return std::move(*value);
}

}  // namespace kasmo
