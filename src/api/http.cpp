#include "api/http.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace kasmo {

namespace {

constexpr const char* kUserAgent = "KasmoDesktop/0.3.1";
constexpr int kMaxRedirects = 10;
// The largest piece the client asks of a streamed body at once.
constexpr long kUploadBufferBytes = 262144;
// Reply bytes held for a reader that has not asked for them yet; beyond this
// the transfer pauses until it asks.
constexpr std::size_t kHeldReplyBytes = 262144;
// How often the loop looks at the transfers that must keep a least rate.
constexpr std::chrono::seconds kRateLook{1};

bool equal_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Header values may hold any byte but the control characters other than tab,
// and DEL; anything else could end the header early on the wire.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool valid_header_name(std::string_view n) {
  return !n.empty() &&
         std::all_of(n.begin(), n.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

AppError curl_error(CURLcode code, const char* detail) {
  AppError e(curl_easy_strerror(code));
  if (detail && *detail && e.message() != detail) e = AppError(e.message(), {detail});
  return e;
}

// What the client says when a request's own total time limit ends it; the
// library's text would count only the last redirect's time.
AppError total_timeout_error(std::chrono::milliseconds limit) {
  return AppError(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                  {fmt::format("the exchange did not end within {} milliseconds", limit.count())});
}

// What the client says when a transfer falls below its least rate, in the
// library's own words for its (replaced) speed check.
AppError too_slow_error(std::uint32_t rate, std::chrono::seconds window) {
  return AppError(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                  {fmt::format("Operation too slow. Less than {} bytes/sec transferred the last {} seconds", rate,
                               window.count())});
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// --- URLs ------------------------------------------------------------------------

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Only an absolute http or https URL is sent anywhere: a text without a scheme
// is refused rather than guessed as plain http.
Result<Url> parse_request_url(const std::string& text) {
  Url u(curl_url());
  if (!u) return fail(AppError("http istemcisi", {"out of memory"}));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(AppError(curl_easy_strerror(CURLE_URL_MALFORMAT), {curl_url_strerror(rc)}));
  const std::string scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return fail(AppError(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL),
                         {fmt::format("Protocol \"{}\" not supported", scheme)}));
  return u;
}

// `location` resolved against `base`, as the client would follow it.
Result<std::string> resolve_location(const std::string& base, const std::string& location) {
  Url u(curl_url());
  if (!u) return fail(AppError("http istemcisi", {"out of memory"}));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK)
    rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return fail(AppError(curl_easy_strerror(CURLE_URL_MALFORMAT), {curl_url_strerror(rc)}));
  return url_part(u.get(), CURLUPART_URL);
}

bool same_origin(const std::string& a, const std::string& b) {
  Url ua(curl_url()), ub(curl_url());
  if (!ua || !ub) return false;
  if (curl_url_set(ua.get(), CURLUPART_URL, a.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(ub.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (lower(url_part(ua.get(), part, flags)) != lower(url_part(ub.get(), part, flags))) return false;
  }
  return true;
}

}  // namespace

// --- one transfer ----------------------------------------------------------------

namespace detail {

// The least rate of a transfer (see HttpRequest::stall_timeout). The
// library's own speed check cannot serve: it measures only the last few
// seconds and starts its clock again whenever they were fast enough, so one
// burst now and then holds a transfer that is far slower on the whole.
struct RateWatch {
  using Clock = std::chrono::steady_clock;
  struct Sample {
    Clock::time_point at;
    std::uint64_t moved;  // bytes moved by then
  };

  std::uint32_t rate;
  std::chrono::seconds window;
  std::uint64_t least;  // bytes every window must see
  // Kept no closer than this, so that a window of hours costs no more than
  // one of a minute; it can lengthen a window by that much, never shorten it.
  Clock::duration spacing;
  // Oldest first; the first is at or before the start of the window being
  // judged. Empty until the connection is made and while the window starts again.
  std::deque<Sample> samples;

  RateWatch(std::uint32_t bytes_per_second, std::chrono::seconds seconds)
      : rate(std::max<std::uint32_t>(bytes_per_second, 1)),
        window(std::clamp<std::chrono::seconds::rep>(seconds.count(), 1, INT_MAX)),
        least(std::uint64_t{rate} * static_cast<std::uint64_t>(window.count())),
        spacing(std::max<Clock::duration>(kRateLook, window / 64)) {}

  void start_again(Clock::time_point now, std::uint64_t moved) { samples.assign(1, Sample{now, moved}); }

  // Notes what has moved by `now`; false once the last window saw fewer than
  // `least` bytes.
  bool keeps_up(Clock::time_point now, std::uint64_t moved) {
    if (samples.empty()) return true;
    if (now - samples.back().at >= spacing) samples.push_back({now, moved});
    const Clock::time_point from = now - window;
    if (samples.front().at > from) return true;  // not that long yet
    while (samples.size() > 1 && samples[1].at <= from) samples.pop_front();
    return moved - samples.front().moved >= least;
  }
};

// One request on the wire, from its start to the end of its reply. Everything
// here but the oneshots is touched on the I/O thread only.
struct Transfer {
  // What the head brings: the final reply's head, or a redirect to follow.
  struct HeadOutcome {
    HttpHead head;
    std::optional<std::string> location;
  };
  using Chunk = Result<std::optional<std::string>>;

  std::weak_ptr<Transfer> self;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Url url;
  char detail[CURL_ERROR_SIZE] = {};
  std::string body;
  std::shared_ptr<HttpBodySource> source;
  std::optional<AppError> source_error;
  bool send_paused = false;
  bool recv_paused = false;
  // The request's total time limit and when it ends, when it has one.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::chrono::steady_clock::time_point deadline;
  std::optional<RateWatch> rate_watch;
  std::chrono::steady_clock::time_point started;  // when the loop took it

  HttpHead head;  // the head being read, then the final one
  std::string location;
  bool head_done = false;
  Oneshot<Result<HeadOutcome>> head_ready;

  std::string held;  // reply bytes that nobody asked for yet
  std::optional<Oneshot<Chunk>> wanted;
  bool finished = false;
  Result<void> end;  // how the body ended, once finished

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  AppError error(CURLcode rc) const {
    if (rc == CURLE_OPERATION_TIMEDOUT && total_timeout && std::chrono::steady_clock::now() >= deadline)
      return total_timeout_error(*total_timeout);
    return curl_error(rc, detail);
  }

  // Bytes moved so far in both directions: bodies, and the heads that came.
  std::uint64_t moved() const {
    curl_off_t down = 0, up = 0;
    long heads = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &heads);
    return static_cast<std::uint64_t>(std::max<curl_off_t>(down, 0)) +
           static_cast<std::uint64_t>(std::max<curl_off_t>(up, 0)) + static_cast<std::uint64_t>(std::max(heads, 0L));
  }

  void hand_over() {
    if (!wanted) return;
    if (!held.empty()) {
      wanted->set(Chunk(std::move(held)));
      held.clear();
    } else if (finished) {
      wanted->set(end ? Chunk(std::nullopt) : Chunk(std::unexpected(end.error())));
    } else {
      return;
    }
    wanted.reset();
  }
};

}  // namespace detail

namespace {

using detail::RateWatch;
using detail::Transfer;

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->head = HttpHead{};
    t->location.clear();
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      t->head.status = status;
    }
    return len;
  }
  std::string_view content = trim_ows(line);
  if (content.empty() && (line == "\r\n" || line == "\n")) {
    const long s = t->head.status;
    if (s < 200) return len;  // an informational head: the reply follows
    t->head_done = true;
    if (is_followed_redirect(s) && !t->location.empty()) {
      t->head_ready.set(Transfer::HeadOutcome{std::move(t->head), t->location});
      return 0;  // the redirect's body is not wanted: end this transfer here
    }
    t->head_ready.set(Transfer::HeadOutcome{t->head, std::nullopt});
    return len;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous header.
    if (!t->head.headers.empty()) {
      t->head.headers.back().value += ' ';
      t->head.headers.back().value += content;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::string value(trim_ows(line.substr(colon + 1)));
  if (equal_no_case(name, "location") && t->location.empty()) t->location = value;
  t->head.headers.push_back({std::move(name), std::move(value)});
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t->head_done) return len;
  if (!t->wanted && t->held.size() >= kHeldReplyBytes) {
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;  // the library keeps these bytes until the reader asks
  }
  t->held.append(data, len);
  t->hand_over();
  return len;
}

// --- the I/O thread ----------------------------------------------------------------

class TransferLoop {
 public:
  static Result<TransferLoop*> get() {
    static Result<TransferLoop*> loop = create();
    return loop;
  }

  // Runs `fn` on the I/O thread.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(fn));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void start(std::shared_ptr<Transfer> t) {
    post([this, t = std::move(t)]() mutable {
      CURL* easy = t->easy;
      if (CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
        t->head_ready.set(fail(AppError("http istemcisi", {curl_multi_strerror(rc)})));
        return;
      }
      t->started = std::chrono::steady_clock::now();
      if (t->rate_watch) {
        if (watched_.empty()) next_look_ = t->started + kRateLook;
        watched_.push_back(t.get());
      }
      active_.emplace(easy, std::move(t));
    });
  }

  // Ends a transfer whose reply nobody reads any more.
  void abandon(std::shared_ptr<Transfer> t) {
    post([this, t = std::move(t)] {
      if (t->finished) return;
      t->finished = true;
      remove(t->easy);
    });
  }

  void want_chunk(std::shared_ptr<Transfer> t, Oneshot<Transfer::Chunk> chunk) {
    post([this, t = std::move(t), chunk = std::move(chunk)] {
      t->wanted = chunk;
      t->hand_over();
      // Room again: let the bytes the library holds back come in.
      if (t->recv_paused && !t->finished && t->held.size() < kHeldReplyBytes) {
        t->recv_paused = false;
        // Held back, it was not judged; its window starts from here.
        if (t->rate_watch) t->rate_watch->start_again(std::chrono::steady_clock::now(), t->moved());
        resume(*t);
      }
    });
  }

  void resume_send(std::weak_ptr<Transfer> weak) {
    post([this, weak = std::move(weak)] {
      auto t = weak.lock();
      if (!t || t->finished || !t->send_paused) return;
      t->send_paused = false;
      resume(*t);
    });
  }

 private:
  TransferLoop() = default;

  static Result<TransferLoop*> create() {
    auto* loop = new TransferLoop();  // lives for the whole process
    loop->multi_ = curl_multi_init();
    loop->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    loop->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!loop->multi_ || loop->epoll_ < 0 || loop->wake_ < 0)
      return fail(AppError("http istemcisi", {std::strerror(errno)}));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = loop->wake_;
    ::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, loop->wake_, &ev);
    curl_multi_setopt(loop->multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(loop->multi_, CURLMOPT_SOCKETDATA, loop);
    curl_multi_setopt(loop->multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(loop->multi_, CURLMOPT_TIMERDATA, loop);
    try {
      std::thread([loop] { loop->run(); }).detach();
    } catch (const std::system_error& e) {
      return fail(AppError("http istemcisi", {e.code().message()}));
    }
    return loop;
  }

  void resume(Transfer& t) {
    int mask = CURLPAUSE_CONT;
    if (t.send_paused) mask |= CURLPAUSE_SEND;
    if (t.recv_paused) mask |= CURLPAUSE_RECV;
    curl_easy_pause(t.easy, mask);
  }

  void remove(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    if (auto it = active_.find(easy); it != active_.end()) {
      if (it->second->rate_watch) std::erase(watched_, it->second.get());
      active_.erase(it);
    }
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void* registered) {
    auto* loop = static_cast<TransferLoop*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (registered) ::epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, s, nullptr);
      curl_multi_assign(loop->multi_, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (registered) {
      ::epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, s, &ev);
    } else if (::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, s, &ev) == 0) {
      curl_multi_assign(loop->multi_, s, loop);  // any non-null mark: registered
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* loop = static_cast<TransferLoop*>(user);
    if (timeout_ms < 0)
      loop->deadline_.reset();
    else
      loop->deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  void run() {
    std::array<epoll_event, 64> events;
    int running = 0;
    while (true) {
      // The library's next time-out, or the next look at the rates, whichever comes first.
      std::optional<std::chrono::steady_clock::time_point> wake = deadline_;
      if (!watched_.empty() && (!wake || next_look_ < *wake)) wake = next_look_;
      int wait = -1;
      if (wake) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - std::chrono::steady_clock::now());
        wait = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          std::uint64_t count;
          (void)!::read(wake_, &count, sizeof count);
          run_posted();
          continue;
        }
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, fd, mask, &running);
      }
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        deadline_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      // What the library has ended first: a transfer that just got its last
      // byte is done, not too slow.
      finish_done();
      if (!watched_.empty() && std::chrono::steady_clock::now() >= next_look_) look_at_rates();
    }
  }

  // Ends every watched transfer whose last window fell short of its rate. The
  // library does not drive a transfer that nothing happens on, so the loop
  // looks at them itself.
  void look_at_rates() {
    const auto now = std::chrono::steady_clock::now();
    next_look_ = now + kRateLook;
    std::vector<Transfer*> slow;
    for (Transfer* t : watched_) {
      RateWatch& watch = *t->rate_watch;
      if (t->recv_paused) continue;  // its reader holds it back
      if (watch.samples.empty()) {
        // The window runs from when the connection is made; what comes
        // before is the connect time-out's to judge.
        curl_off_t connected_us = 0;
        if (curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &connected_us) != CURLE_OK || connected_us <= 0)
          continue;
        watch.start_again(t->started + std::chrono::microseconds(connected_us), 0);
      }
      if (!watch.keeps_up(now, t->moved())) slow.push_back(t);
    }
    for (Transfer* t : slow) {
      std::shared_ptr<Transfer> keep = active_.at(t->easy);
      remove(t->easy);
      conclude(*keep, fail(too_slow_error(t->rate_watch->rate, t->rate_watch->window)));
    }
  }

  void run_posted() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(posted_);
    }
    for (auto& fn : batch) fn();
  }

  void finish_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      remove(easy);
      Result<void> ended;
      if (rc != CURLE_OK) {
        AppError e = t->error(rc);
        if (!t->head_done && t->source_error) e = AppError::wrap(e.message(), *t->source_error);
        ended = fail(std::move(e));
      }
      conclude(*t, std::move(ended));
    }
  }

  // Hands how a transfer, already taken out of the loop, ended to whoever
  // waits: the sender while no head has come, else the body's reader.
  static void conclude(Transfer& t, Result<void> ended) {
    t.finished = true;
    if (!t.head_done) {
      if (ended) {
        // A reply without a head line of its own (HTTP/0.9): the status as known.
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        t.head.status = status;
        t.head_done = true;
        t.head_ready.set(Transfer::HeadOutcome{t.head, std::nullopt});
      } else {
        t.head_ready.set(fail(std::move(ended.error())));
      }
    } else if (!ended) {
      t.end = std::move(ended);
    }
    t.hand_over();
  }

  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // The active transfers with a least rate, apart so that transfers without
  // one cost the looks nothing, and when the loop looks at them next.
  std::vector<Transfer*> watched_;
  std::chrono::steady_clock::time_point next_look_;
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
};

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::weak_ptr<Transfer> weak = t->self;
  auto n = t->source->read(buffer, size * count, [weak] {
    if (auto loop = TransferLoop::get()) (*loop)->resume_send(weak);
  });
  if (!n) {
    t->source_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  if (!*n) {
    t->send_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  return **n;
}

// A time limit as the library takes it: at least a millisecond (0 would mean
// none), at most what a long holds everywhere.
long clamp_ms(std::chrono::milliseconds limit) {
  return static_cast<long>(std::clamp<long long>(limit.count(), 1, INT_MAX));
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A new transfer for one hop of `request`: the handle set up, not started.
// `deadline`: when the request's total time limit ends, when it has one.
Result<std::shared_ptr<Transfer>> prepare(const HttpRequest& request,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& header : request.headers) {
    if (!valid_header_name(header.name)) return fail(fmt::format("invalid header name {}", header.name));
    if (!valid_header_value(header.value)) return fail(fmt::format("invalid value for header {}", header.name));
    // "Name:" with nothing but blanks after it would make the library leave the
    // header out; "Name;" sends it empty (blanks around a value are not part of it).
    if (!append(trim_ows(header.value).empty() ? header.name + ";" : header.name + ": " + header.value))
      return fail(AppError("http istemcisi", {"out of memory"}));
  }
  // The body goes out at once, without waiting for an interim "100 Continue".
  if ((request.body || request.stream) && !request.has_header("expect")) append("Expect:");

  auto url = parse_request_url(request.url);
  if (!url) return fail(url.error());

  auto t = std::make_shared<Transfer>();
  t->self = t;
  t->easy = curl_easy_init();
  if (!t->easy) return fail(AppError("http istemcisi", {"the HTTP library gave no handle"}));
  t->url = std::move(*url);
  t->header_list = list.release();
  CURL* h = t->easy;
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(h, CURLOPT_CURLU, t->url.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->detail);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A client of its own per request: nothing kept for the next one.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // No time limits unless the request sets them. The library's connect phase
  // has a built-in default that 0 does not remove, so it gets the largest
  // value the library accepts.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   request.connect_timeout ? clamp_ms(*request.connect_timeout) : static_cast<long>(INT_MAX));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  if (deadline) {
    t->total_timeout = request.total_timeout;
    t->deadline = *deadline;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(total_timeout_error(*request.total_timeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(left));
  }
  if (request.stall_timeout) t->rate_watch.emplace(request.stall_rate, *request.stall_timeout);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  if (t->header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->header_list);

  if (request.stream) {
    t->source = request.stream;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, t.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.stream_length));
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    t->body = *request.body;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return t;
}

// The request of the next hop after a redirect with `status` to `location`,
// as browsers make it. An error when the client cannot follow.
Result<void> redirect(HttpRequest& request, long status, const std::string& location) {
  auto next = resolve_location(request.url, location);
  if (!next) return fail(next.error());
  const bool to_get =
      (status == 301 || status == 302 || status == 303) && request.method != "GET" && request.method != "HEAD";
  if (to_get) {
    request.method = "GET";
    request.body.reset();
    request.stream.reset();
    request.stream_length = 0;
    std::erase_if(request.headers, [](const HttpHeader& h) {
      for (const char* body_header : {"content-type", "content-encoding", "content-language", "content-location"})
        if (equal_no_case(h.name, body_header)) return true;
      return false;
    });
  } else if (request.stream && !request.stream->rewind()) {
    return fail(AppError(curl_easy_strerror(CURLE_SEND_FAIL_REWIND)));
  }
  // The credentials of one origin are not handed to another.
  if (!same_origin(request.url, *next))
    std::erase_if(request.headers, [](const HttpHeader& h) { return equal_no_case(h.name, "authorization"); });
  request.url = std::move(*next);
  return {};
}

}  // namespace

bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return equal_no_case(h.name, name); });
}

const std::string* HttpHead::find(std::string_view name) const {
  for (const auto& h : headers)
    if (equal_no_case(h.name, name)) return &h.value;
  return nullptr;
}

std::optional<std::uint64_t> HttpHead::content_length() const {
  const std::string* value = find("content-length");
  // Digits only: from_chars takes no sign, and the whole value must be used.
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (end != value->data() + value->size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return n;
}

// --- the exchange ----------------------------------------------------------------

HttpExchange::HttpExchange(std::shared_ptr<detail::Transfer> transfer, HttpHead head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}
HttpExchange::HttpExchange(HttpExchange&&) noexcept = default;
HttpExchange& HttpExchange::operator=(HttpExchange&& other) noexcept {
  if (this != &other) {
    if (transfer_)
      if (auto loop = TransferLoop::get()) (*loop)->abandon(std::move(transfer_));
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
  }
  return *this;
}
HttpExchange::~HttpExchange() {
  if (transfer_)
    if (auto loop = TransferLoop::get()) (*loop)->abandon(std::move(transfer_));
}

Task<Result<std::optional<std::string>>> HttpExchange::next_chunk() {
  Oneshot<Transfer::Chunk> chunk;
  (*TransferLoop::get())->want_chunk(transfer_, chunk);
  co_return co_await chunk;
}

Task<Result<std::string>> HttpExchange::read_all() { return read_all(std::numeric_limits<std::size_t>::max()); }

Task<Result<std::string>> HttpExchange::read_all(std::size_t limit) {
  auto too_large = [limit] { return fail(fmt::format("the reply is larger than {} bytes", limit)); };
  if (auto announced = head_.content_length(); announced && *announced > limit) co_return too_large();
  std::string all;
  while (true) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) co_return all;
    if ((*chunk)->size() > limit - all.size()) co_return too_large();
    all += **chunk;
  }
}

// --- the client ------------------------------------------------------------------

Result<HttpClient> HttpClient::create() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return fail(AppError("http istemcisi", {curl_easy_strerror(global)}));
  if (auto loop = TransferLoop::get(); !loop) return fail(loop.error());
  return HttpClient();
}

Task<Result<HttpExchange>> HttpClient::send(HttpRequest request) {
  TransferLoop* loop = *TransferLoop::get();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.total_timeout) deadline = std::chrono::steady_clock::now() + *request.total_timeout;
  for (int hops = 0;; ++hops) {
    auto transfer = prepare(request, deadline);
    if (!transfer) co_return fail(transfer.error());
    std::shared_ptr<Transfer> t = std::move(*transfer);
    auto head_ready = t->head_ready;
    loop->start(t);
    auto outcome = co_await head_ready;
    if (!outcome) co_return fail(outcome.error());
    if (!outcome->location) co_return HttpExchange(std::move(t), std::move(outcome->head));
    loop->abandon(std::move(t));
    if (hops == kMaxRedirects)
      co_return fail(AppError(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS),
                              {fmt::format("Maximum ({}) redirects followed", kMaxRedirects)}));
    if (auto next = redirect(request, outcome->head.status, *outcome->location); !next) co_return fail(next.error());
    if (request.check_redirect)
      if (auto allowed = request.check_redirect(request.url); !allowed)
        co_return fail(AppError::wrap("redirect refused", allowed.error()));
  }
}

Task<Result<HttpTextReply>> send_and_read(HttpClient& client, HttpRequest request, bool (*read_body)(long status)) {
  auto exchange = co_await client.send(std::move(request));
  if (!exchange) co_return fail(exchange.error());
  HttpTextReply reply{exchange->head(), std::string()};
  if (!read_body || read_body(reply.head.status)) reply.body = co_await exchange->read_all();
  co_return reply;
}

}  // namespace kasmo
