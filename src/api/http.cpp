#include "api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace kasmo {

namespace {

constexpr const char* kUserAgent = "KasmoDesktop/0.3.1";
constexpr long kMaxRedirects = 10;
// The largest piece the client asks of a streamed body at once.
constexpr long kUploadBufferBytes = 262144;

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

struct Transfer {
  const HttpHandlers* handlers = nullptr;
  HttpBodySource* source = nullptr;
  bool source_done = false;
  std::optional<AppError> source_error;

  HttpHead head;  // the head being read, then the final one
  bool has_location = false;
  bool head_done = false;
  bool dropped = false;  // the head handler chose not to read the body
  std::optional<AppError> handler_error;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->head = HttpHead{};
    t->has_location = false;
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
    // Informational heads and redirects that the client follows are not the reply.
    if (s < 200 || (s >= 300 && s < 400 && t->has_location)) return len;
    t->head_done = true;
    if (t->handlers->on_head) {
      auto go_on = t->handlers->on_head(t->head);
      if (!go_on) {
        t->handler_error = go_on.error();
        return 0;
      }
      if (!*go_on) {
        t->dropped = true;
        return 0;
      }
    }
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
  if (equal_no_case(name, "location") && !value.empty()) t->has_location = true;
  t->head.headers.push_back({std::move(name), std::move(value)});
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t->head_done) return len;  // the body of a redirect that is followed
  if (t->handlers->on_chunk) {
    auto r = t->handlers->on_chunk(std::string_view(data, len));
    if (!r) {
      t->handler_error = r.error();
      return 0;
    }
  }
  return len;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->source_done) return 0;
  auto n = t->source->read(buffer, size * count);
  if (!n) {
    t->source_error = n.error();
    t->source_done = true;
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0) t->source_done = true;
  return *n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return equal_no_case(h.name, name); });
}

const std::string* HttpHead::find(std::string_view name) const {
  for (const auto& h : headers)
    if (equal_no_case(h.name, name)) return &h.value;
  return nullptr;
}

Result<HttpClient> HttpClient::create() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return fail(AppError("http istemcisi", {curl_easy_strerror(global)}));
  CURL* handle = curl_easy_init();
  if (!handle) return fail(AppError("http istemcisi", {"the HTTP library gave no handle"}));
  return HttpClient(handle);
}

HttpClient::HttpClient(HttpClient&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpExchange> HttpClient::send(const HttpRequest& request, const HttpHandlers& handlers) {
  CURL* h = static_cast<CURL*>(handle_);
  curl_easy_reset(h);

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

  char detail[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.handlers = &handlers;
  t.source = request.stream;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // No time limits. The library's connect phase has a built-in default that
  // 0 does not remove, so it gets the largest value the library accepts.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  if (request.stream) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.stream_length));
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // The handle keeps pointers to this call's buffers; drop them before they go.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  if (rc == CURLE_OK || t.dropped) {
    if (!t.head_done) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      t.head.status = status;
    }
    return HttpExchange{std::move(t.head), {}};
  }
  if (t.head_done) {
    AppError e = t.handler_error ? *t.handler_error : curl_error(rc, detail);
    return HttpExchange{std::move(t.head), std::unexpected(std::move(e))};
  }
  AppError e = curl_error(rc, detail);
  if (t.source_error) e = AppError::wrap(e.message(), *t.source_error);
  return fail(std::move(e));
}

Result<HttpTextReply> send_and_read(HttpClient& client, const HttpRequest& request,
                                    const std::function<bool(long)>& read_body) {
  std::string body;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpHead& head) -> Result<bool> { return !read_body || read_body(head.status); };
  handlers.on_chunk = [&](std::string_view piece) -> Result<void> {
    body.append(piece);
    return {};
  };
  auto exchange = client.send(request, handlers);
  if (!exchange) return fail(exchange.error());
  HttpTextReply reply{std::move(exchange->head), std::move(body)};
  if (!exchange->body) reply.body = std::unexpected(exchange->body.error());
  return reply;
}

}  // namespace kasmo
