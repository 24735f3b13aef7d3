#pragma once
// The HTTP client of the service client: one client per request, built on
// libcurl. The client sends the user agent "KasmoDesktop/0.3.1" and
// "accept: */*" unless the request sets them, follows at most 10 redirects in
// a row, takes its proxy from the proxy environment variables, sets no
// time-out, asks for no compression, and sends a body with a "Content-Length"
// (never chunked).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kasmo {

struct HttpHeader {
  std::string name;
  std::string value;
};

// A body streamed into the request: each call fills `buffer` with at most
// `capacity` next bytes and gives their count; 0 ends the body. The request
// announces `stream_length` bytes in advance.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // in the order added
  // The body: none, bytes, or a stream of an announced length.
  std::optional<std::string> body;
  HttpBodySource* stream = nullptr;
  std::uint64_t stream_length = 0;

  HttpRequest& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
  bool has_header(std::string_view name) const;
};

// The status and headers of the reply that ends the exchange (after any
// redirects that were followed).
struct HttpHead {
  long status = 0;
  std::vector<HttpHeader> headers;
  // The first header of that name, names compared without regard to case.
  const std::string* find(std::string_view name) const;
};

struct HttpExchange {
  HttpHead head;
  // What happened after the head: a failure of the body stream or of a handler.
  Result<void> body;
};

struct HttpHandlers {
  // Sees the head; true reads the body, false drops it unread. An error ends
  // the exchange and becomes its body error.
  std::function<Result<bool>(const HttpHead&)> on_head;
  // Each piece of the body, in order; an error ends the exchange.
  std::function<Result<void>(std::string_view)> on_chunk;
};

class HttpClient {
 public:
  // Fails only when the library cannot give a handle.
  static Result<HttpClient> create();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends `request` and waits for the reply's head. An error means the
  // request was not sent or no reply head arrived (the client's error text,
  // with its detail as cause).
  Result<HttpExchange> send(const HttpRequest& request, const HttpHandlers& handlers);

 private:
  explicit HttpClient(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Sends `request` and reads the whole body when `read_body(status)` says so.
struct HttpTextReply {
  HttpHead head;
  Result<std::string> body;
};
Result<HttpTextReply> send_and_read(HttpClient& client, const HttpRequest& request,
                                    const std::function<bool(long)>& read_body = {});

}  // namespace kasmo
