#pragma once
// A small meeting service on 127.0.0.1 for the service client's tests.
//
// It answers the service's endpoints from in-memory data, or with a scripted
// reply per method and path (a status, an empty or raw body, redirects, a
// reply that never comes, a connection dropped mid-body). Every request is
// recorded exactly as it arrived on the wire: method, path and query as sent,
// the header lines in order (empty values included) and the body.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/user.hpp"
#include "core/json.hpp"

namespace kasmo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, without the query
  std::string query;  // as sent, after "?"
  bool has_query = false;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The first header of that name (names compared without regard to case).
  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  bool hang = false;                              // no answer until the service stops
  bool drop_mid_body = false;                     // announce the whole body, send half of it, then close
  int redirects = 0;                              // redirect this many times in a row before answering
  int redirect_status = 302;                      // of the first redirect
  std::string location;                           // where the first redirect points; empty: the next hop here
  std::function<void()> before_answer;            // runs once the request is in, before the answer goes

  // A reply with `body` as JSON.
  static ScriptedReply json(int status, std::string body) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // No body and no Content-Type.
  static ScriptedReply empty(int status) {
    ScriptedReply r;
    r.status = status;
    r.content_type.clear();
    return r;
  }
  static ScriptedReply hanging() {
    ScriptedReply r;
    r.hang = true;
    return r;
  }
  // `count` redirects, the first with `status`, then the usual answer.
  static ScriptedReply redirecting(int count, int status = 302) {
    ScriptedReply r;
    r.redirects = count;
    r.redirect_status = status;
    return r;
  }
  // A 200 that announces `body` and breaks off half-way through it.
  static ScriptedReply broken_off(std::string body, std::string content_type = "application/json") {
    ScriptedReply r;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    r.drop_mid_body = true;
    return r;
  }
};

class FakeMeetingService {
 public:
  // The account the service knows.
  static constexpr std::string_view kToken = "tok-7f3a";
  static constexpr std::string_view kEmail = "ada@example.com";
  static constexpr std::string_view kPassword = "doğru parola";
  static User user() { return {"u1", "Ada Yılmaz", std::string(kEmail)}; }

  FakeMeetingService();
  ~FakeMeetingService();
  FakeMeetingService(const FakeMeetingService&) = delete;
  FakeMeetingService& operator=(const FakeMeetingService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Replaces the answer to `method` `path` (path as sent, without query).
  void script(const std::string& method, const std::string& path, ScriptedReply reply);
  void clear_scripts();

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // Waits until `count` requests are held by a hanging reply.
  bool wait_hung(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lets every hanging reply end (with a 503).
  void release_hung();

  // Data.
  void set_meeting(const std::string& id, Json meeting);
  std::optional<Json> meeting(const std::string& id) const;
  void set_audio(const std::string& id, std::string content_type, std::string bytes);
  // The bodies of the uploads received, in order.
  std::vector<std::string> uploads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kasmo::testing
