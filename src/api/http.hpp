#pragma once
// The HTTP client of the service client, on libcurl's multi interface.
//
// Every transfer of the process runs on one I/O thread: a request that waits
// for its reply costs a socket and some memory, never a thread, and the
// awaiting command resumes on the async runtime when the reply comes.
//
// In what the service or the user can notice, each request still has a client
// of its own: no connection, name lookup or TLS session is shared between
// requests. The client sends the user agent "KasmoDesktop/0.3.1" and
// "accept: */*" unless the request sets them, takes its proxy from the proxy
// environment variables, sets no time-out unless the request asks for one,
// asks for no compression, and sends a body with a "Content-Length" (never
// chunked). It follows at most 10 redirects in a row, as browsers do: 301, 302
// and 303 turn any method but GET and HEAD into a GET without body or body
// headers, 307 and 308 keep the method and body, and "Authorization" is not
// carried to another origin.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"

namespace kasmo {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Wakes a transfer that waits for its body source; callable from any thread.
using HttpResume = std::function<void()>;

// A body streamed into the request. `read` is called on the I/O thread
// whenever the client wants more: it fills at most `capacity` bytes of
// `buffer` and gives their count (0 ends the body), or nothing when the next
// bytes are not ready yet; the source then calls `ready` once they are and is
// asked again. The request announces `stream_length` bytes in advance.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  virtual Result<std::optional<std::size_t>> read(char* buffer, std::size_t capacity, const HttpResume& ready) = 0;
  // Starts the body again from its first byte, for a redirect that sends it
  // again. False when it cannot.
  virtual bool rewind() { return false; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // in the order added
  // The body: none, bytes, or a stream of an announced length.
  std::optional<std::string> body;
  std::shared_ptr<HttpBodySource> stream;
  std::uint64_t stream_length = 0;

  // For a peer that is not trusted to answer; none of these is set by
  // default, and then the request waits as long as its peer takes.
  //
  // Asked about each redirect target, as resolved, before anything is sent to
  // it; a refusal fails the request with "redirect refused" and its text.
  std::function<Result<void>(const std::string& url)> check_redirect;
  // The longest wait for each connection.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The least rate: the transfer fails once fewer than `stall_rate` ×
  // `stall_timeout` bytes (both directions, heads included) moved in the last
  // `stall_timeout`. The whole window counts, so a peer cannot hold a slower
  // transfer with a burst now and then. `stall_rate` is 1 by default: less
  // than a byte a second, as good as silent. The window runs from when the
  // connection is made (the connect time-out judges what comes before) and is
  // judged once that long has passed, about once a second; it is measured
  // over at least `stall_timeout` (a long one up to a 64th longer), so a
  // transfer that keeps the rate is never cut. A reply that its reader holds
  // back (see HttpExchange) is not judged meanwhile; its window starts again
  // when the reader takes more.
  std::optional<std::chrono::seconds> stall_timeout;
  std::uint32_t stall_rate = 1;
  // The longest time from the send to the reply's last byte, across all
  // redirects.
  std::optional<std::chrono::milliseconds> total_timeout;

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
  // The announced "Content-Length"; nothing when absent or not a number. A
  // number too large to hold is taken as the largest one.
  std::optional<std::uint64_t> content_length() const;
};

namespace detail {
struct Transfer;
}

// A reply whose head has arrived. Its body is read on demand; while nobody
// reads, the transfer stops taking bytes from the network once a quarter of
// a megabyte waits. Dropping the exchange abandons the rest of the reply.
class HttpExchange {
 public:
  HttpExchange(std::shared_ptr<detail::Transfer> transfer, HttpHead head);
  HttpExchange(HttpExchange&&) noexcept;
  HttpExchange& operator=(HttpExchange&&) noexcept;
  ~HttpExchange();

  const HttpHead& head() const { return head_; }
  // The next piece of the body, or nothing at its end. An error when the body
  // breaks off (the client's error text, with its detail as cause).
  Task<Result<std::optional<std::string>>> next_chunk();
  // The rest of the body, whole.
  Task<Result<std::string>> read_all();
  // The same, for a peer that might send without end: an error as soon as the
  // body is announced or found to be longer than `limit` bytes.
  Task<Result<std::string>> read_all(std::size_t limit);

 private:
  std::shared_ptr<detail::Transfer> transfer_;
  HttpHead head_;
};

class HttpClient {
 public:
  // Fails only when the library cannot give a handle.
  static Result<HttpClient> create();

  // Sends `request` and waits for the head of the reply, following redirects.
  // An error means the request was not sent or no reply head arrived (the
  // client's error text, with its detail as cause).
  Task<Result<HttpExchange>> send(HttpRequest request);

 private:
  HttpClient() = default;
};

// Sends `request` and reads the whole body when `read_body(status)` says so
// (always without it).
struct HttpTextReply {
  HttpHead head;
  Result<std::string> body;
};
Task<Result<HttpTextReply>> send_and_read(HttpClient& client, HttpRequest request,
                                          bool (*read_body)(long status) = nullptr);

}  // namespace kasmo
