/*
 * A loopback fake of the meeting service that records each request exactly as sent. An accept
 * thread takes connections on the public port and gives each one a relay thread, which forwards
 * bytes to an httplib server on a second port and feeds the client's bytes to a parser that logs
 * each request head and body. The httplib handler plays back a reply scripted for the method and
 * path, follows a "/hop/" redirect chain, or routes to built-in endpoints backed by in-memory
 * meetings, audio and uploads. The log, scripts and data share one mutex; connection bookkeeping
 * has its own. The server starts before the relay, and teardown runs in the reverse order.
 */
#include "support/fake_meeting_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace kasmo::testing {

namespace {

// Compares header names without regard to case, so "content-length" matches "Content-Length";
// strings of different lengths never match.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Decodes "%XX" only when two hex digits follow, so "a%20b" becomes "a b" while "50%" or "%2" stay
// as they are; '+' is left alone.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps letters, digits and "-._~/" and writes every other byte as "%XX" in upper case, so "?"
// becomes "%3F"; keeping '/' lets a path passed as "next" stay readable, and each UTF-8 byte
// becomes its own triple.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Skips the first character, taken to be the leading '/', and splits the rest on '/': "/api/v1/me"
// gives "api", "v1", "me", and a trailing slash adds an empty last part ("/a/" gives "a", ""); an
// empty path gives no parts.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Loops over partial sends and retries on EINTR; MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE. Returns false on error or a zero-byte send.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Binds port 0 so the kernel chooses a free port, then reads it back into `port`; on a bind or
// listen failure it returns -1 and leaves `port` unchanged.
int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Returns -1 when the connection is refused.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Linear scan that returns the first match in wire order, or nullptr when none is present.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return &v;
  return nullptr;
}

// Counts every header with that name, so a header sent twice gives 2.
std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

// Everything the service needs at run time, hidden behind the header's pointer.
struct FakeMeetingService::Impl {
  // --- state shared by the wire recorder and the handlers ---
  mutable std::mutex mutex;
  // Signalled when `hung` rises and when hanging replies are released.
  std::condition_variable changed;
  // Shared pointers let a parser keep appending body bytes to an entry after it is already in the
  // log.
  std::vector<std::shared_ptr<RecordedRequest>> log;
  // Keyed by method and path without query; at most one reply per pair.
  std::map<std::pair<std::string, std::string>, ScriptedReply> scripts;
  std::map<std::string, Json> meetings;
  // Meeting id to (content type, bytes).
  std::map<std::string, std::pair<std::string, std::string>> audio;
  std::vector<std::string> upload_bodies;
  // Number of handler threads currently waiting in a hanging reply. Once `released` is set it is
  // never cleared.
  int hung = 0;
  bool released = false;

  // --- the HTTP server behind the recorder ---
  httplib::Server server;
  // The private httplib port; `port` below is the public one that clients are given.
  int server_port = 0;
  std::thread server_thread;

  // --- the recorder: a relay on the public port that keeps the request bytes ---
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  // Guards `open_fds` and `relays`.
  std::mutex conn_mutex;
  // Client and upstream descriptors still open, so the destructor can shut them down and wake the
  // relays' polls.
  std::set<int> open_fds;
  std::vector<std::thread> relays;

  // Request parsing of one relayed connection.
  struct Parser {
    // Bytes not yet consumed, the body bytes still expected, and the entry they belong to.
    std::string buffer;
    std::size_t body_left = 0;
    std::shared_ptr<RecordedRequest> current;  // the request whose body is arriving
  };

  // Runs under `mutex` because `requests()` reads the same entries. The loop finishes the current
  // body first, then looks for the next complete head, so several pipelined requests in one read
  // are all logged. Example: a POST with Content-Length 10 that arrives as 4 bytes and then 6
  // leaves `body_left` at 6 after the first call and at 0 after the second.
  void feed(Parser& p, const char* data, std::size_t size) {
    std::lock_guard lock(mutex);
    p.buffer.append(data, size);
    while (true) {
      if (p.body_left > 0) {
        std::size_t n = std::min(p.body_left, p.buffer.size());
        p.current->body.append(p.buffer, 0, n);
        p.buffer.erase(0, n);
        p.body_left -= n;
        if (p.body_left > 0) return;
        continue;
      }
      auto end = p.buffer.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string head = p.buffer.substr(0, end);
      p.buffer.erase(0, end + 4);
      p.current = std::make_shared<RecordedRequest>(parse_head(head));
      log.push_back(p.current);
      p.body_left = 0;
      // The header lookup ignores case; a request with no Content-Length is taken to have no body.
      if (const std::string* cl = p.current->header("Content-Length")) p.body_left = std::stoull(*cl);
    }
  }

  // Splits the request line at its first and last spaces and the target at its first '?'. "/x?"
  // gives path "/x", `has_query` true and an empty query.
  static RecordedRequest parse_head(const std::string& head) {
    RecordedRequest r;
    std::size_t line_end = std::min(head.find("\r\n"), head.size());
    std::string request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    r.method = request_line.substr(0, sp1);
    std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) {
      r.has_query = true;
      r.query = target.substr(q + 1);
    }
    // Skips the CRLF after the request line.
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      std::size_t e = std::min(head.find("\r\n", pos), head.size());
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      // Strips only leading blanks. A line with no colon is kept whole as the name with an empty
      // value.
      value.erase(0,
                  value.find_first_not_of(" \t") == std::string::npos ? value.size() : value.find_first_not_of(" \t"));
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    return r;
  }

  // One upstream connection per client connection. If it cannot be made, the loop never runs and
  // the client is closed straight away.
  void relay(int client) {
    int upstream = connect_loopback(server_port);
    {
      std::lock_guard lock(conn_mutex);
      if (upstream >= 0) open_fds.insert(upstream);
    }
    Parser parser;
    std::vector<char> buf(65536);
    // Client bytes are logged before they are forwarded, so a request is in the log before the
    // server can answer it.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    // `stopping` is checked only when poll wakes; the destructor's shutdown of these descriptors
    // is what wakes it.
    while (upstream >= 0 && !stopping) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // When the client finishes sending, only the upstream write side is closed and the client
      // slot is set to -1 so poll ignores it. The server's reply can still flow back.
      if (fds[0].fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ::shutdown(upstream, SHUT_WR);
          fds[0].fd = -1;
        } else {
          feed(parser, buf.data(), static_cast<std::size_t>(n));
          if (!send_all(upstream, buf.data(), static_cast<std::size_t>(n))) break;
        }
      }
      // An upstream EOF or error ends the relay.
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(upstream, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (!send_all(client, buf.data(), static_cast<std::size_t>(n))) break;
      }
    }
    // Each descriptor is removed from `open_fds` under the lock before it is closed, so the
    // destructor never shuts down a number that has been reused.
    std::lock_guard lock(conn_mutex);
    open_fds.erase(client);
    ::close(client);
    if (upstream >= 0) {
      open_fds.erase(upstream);
      ::close(upstream);
    }
  }

  // Any accept error other than EINTR ends the loop. The destructor's shutdown of the listening
  // socket produces such an error.
  void accept_loop() {
    while (!stopping) {
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(conn_mutex);
      // Checked under the lock so that a connection accepted after teardown began is closed rather
      // than given a relay.
      if (stopping) {
        ::close(client);
        return;
      }
      open_fds.insert(client);
      relays.emplace_back([this, client] { relay(client); });
    }
  }

  // --- replies ---
  static void json_reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(to_json_text(body), "application/json");
  }

  // Built from the fixed account declared in the header.
  static Json user_json() {
    User u = user();
    return JsonObject{{"id", u.id}, {"name", u.name}, {"email", u.email}};
  }

  // `before_answer` runs on the server thread ahead of every scripted answer, hanging ones
  // included.
  void scripted(const ScriptedReply& s, httplib::Response& res) {
    if (s.before_answer) s.before_answer();
    // Counts itself in `hung`, wakes `wait_hung`, and blocks a pool thread until release, then
    // answers 503.
    if (s.hang) {
      std::unique_lock lock(mutex);
      ++hung;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      --hung;
      res.status = 503;
      return;
    }
    res.status = s.status;
    // Announces the full length and writes half: a 10-byte body sends Content-Length 10 and 5
    // bytes. The next call, at offset 5, returns false and the server abandons the response.
    if (s.drop_mid_body) {
      std::string body = s.body;
      res.set_content_provider(body.size(), s.content_type.empty() ? "application/octet-stream" : s.content_type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset != 0) return false;
                                 sink.write(body.data(), body.size() / 2);
                                 return true;
                               });
      return;
    }
    // With no content type, the body is set raw so no Content-Type header is sent.
    if (!s.content_type.empty())
      res.set_content(s.body, s.content_type);
    else
      res.body = s.body;
  }

  // The target keeps its query, so the query survives every hop.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::string target = req.target;
    bool hop = false;
    if (target.starts_with("/hop/")) {
      // "/hop/<left><original target>"; the last hop gets the usual answer.
      std::size_t end = target.find('/', 5);
      // The number between "/hop/" and the next slash gives how many redirects remain.
      int left = std::stoi(target.substr(5, end - 5));
      std::string rest = target.substr(end);
      if (left > 0) {
        res.status = 302;
        res.set_header("Location", "/hop/" + std::to_string(left - 1) + rest);
        return;
      }
      target = rest;
      hop = true;
    }
    const std::string path = target.substr(0, target.find('?'));
    const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);

    // Scripts are skipped after a hop, so the last hop gets the routed answer instead of another
    // scripted redirect. The script is copied under the lock so that `script()` can replace it
    // while the reply runs.
    std::optional<ScriptedReply> script;
    if (!hop) {
      std::lock_guard lock(mutex);
      auto it = scripts.find({req.method, path});
      if (it != scripts.end()) script = it->second;
    }
    if (script) {
      // With `redirects` = 3 on "/x", this answers `redirect_status` to "/hop/2/x"; two 302s then
      // follow, and "/hop/0/x" gets the routed answer, three redirects in all. A set `location`
      // replaces the hop target of the first redirect.
      if (script->redirects > 0) {
        res.status = script->redirect_status;
        res.set_header("Location", script->location.empty() ? "/hop/" + std::to_string(script->redirects - 1) + target
                                                            : script->location);
        return;
      }
      scripted(*script, res);
      return;
    }
    route(req, path, query, res);
  }

  // The body is parsed once. `text_member` returns "" when the body is not JSON or the key is
  // missing or not a string.
  void route(const httplib::Request& req, const std::string& path, const std::string& query, httplib::Response& res) {
    const std::string& m = req.method;
    auto body = parse_json(req.body);
    auto text_member = [&](std::string_view key) -> std::string {
      if (!body) return {};
      const Json* v = body->find(key);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    if (path == "/api/v1/auth/token" && m == "POST") {
      if (text_member("email") == kEmail && text_member("password") == kPassword)
        return json_reply(res, 200, JsonObject{{"token", std::string(kToken)}, {"user", user_json()}});
      return json_reply(res, 401, JsonObject{{"message", "E-posta veya şifre hatalı"}});
    }
    if (path == "/api/v1/auth/token" && m == "DELETE") {
      res.status = 204;
      return;
    }
    // Every route below needs exactly this bearer token; logging in and logging out do not.
    if (req.get_header_value("Authorization") != "Bearer " + std::string(kToken))
      return json_reply(res, 401, JsonObject{{"error", "unauthorized"}});

    auto parts = split_path(path);  // "api", "v1", ...
    if (path == "/api/v1/me") {
      if (m == "GET") return json_reply(res, 200, user_json());
      if (m == "PATCH") {
        Json u = user_json();
        // Echoes the locale back but stores nothing.
        u.as_object()["locale"] = text_member("locale");
        return json_reply(res, 200, u);
      }
      if (m == "DELETE") {
        if (text_member("password") == kPassword) {
          res.status = 204;
          return;
        }
        return json_reply(res, 403, JsonObject{{"message", "Şifre yanlış"}});
      }
    }
    if (path == "/api/v1/meetings" && m == "GET") {
      std::lock_guard lock(mutex);
      JsonArray list;
      for (const auto& [id, meeting] : meetings) list.push_back(meeting);
      return json_reply(res, 200, JsonObject{{"data", list}});
    }
    // Keeps the raw body and answers with a fixed id and the body's byte count.
    if (path == "/api/v1/meetings" && m == "POST") {
      std::lock_guard lock(mutex);
      upload_bodies.push_back(req.body);
      return json_reply(res, 201, JsonObject{{"id", "m-new"}, {"bytes", static_cast<std::uint64_t>(req.body.size())}});
    }
    if (path == "/api/v1/search" && m == "GET") {
      // Only a query that starts with "q=" is used, and everything after it is decoded as one
      // value. Matching is a case-sensitive substring test on titles, so an empty q matches every
      // meeting with a string title.
      std::string q = query.starts_with("q=") ? percent_decode(query.substr(2)) : "";
      std::lock_guard lock(mutex);
      JsonArray hits;
      for (const auto& [id, meeting] : meetings) {
        const Json* title = meeting.find("title");
        if (title && title->is_string() && title->as_string().find(q) != std::string::npos)
          hits.push_back(JsonObject{{"meetingId", id}, {"title", *title}, {"snippet", title->as_string()}});
      }
      return json_reply(res, 200, JsonObject{{"data", hits}});
    }
    if (path == "/api/v1/ask" && m == "POST")
      return json_reply(res, 200, JsonObject{{"answer", "Yanıt: " + text_member("question")}});
    if (path == "/api/v1/workspace/members" && m == "GET")
      return json_reply(res, 200, JsonObject{{"members", JsonArray{user_json()}}});
    // Points at the public port, so following the link also goes through the recorder.
    if (path == "/api/v1/auth/web-link" && m == "POST")
      return json_reply(res, 200,
                        JsonObject{{"url", "http://127.0.0.1:" + std::to_string(port) +
                                               "/signin?next=" + percent_encode(text_member("next"))}});
    // Audio and process are handled before the meeting lookup, so they work for ids with no
    // meeting; process answers 202 for any id.
    if (parts.size() >= 4 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "meetings") {
      const std::string id(parts[3]);
      // Held until the reply is built, because the reply may read the stored meeting.
      std::unique_lock lock(mutex);
      if (parts.size() == 5 && parts[4] == "audio" && m == "GET") {
        auto it = audio.find(id);
        if (it == audio.end()) return json_reply(res, 404, JsonObject{{"error", "not found"}});
        res.status = 200;
        res.set_content(it->second.second, it->second.first);
        return;
      }
      if (parts.size() == 5 && parts[4] == "process" && m == "POST")
        return json_reply(res, 202, JsonObject{{"id", id}, {"status", "queued"}});
      auto it = meetings.find(id);
      if (it == meetings.end()) return json_reply(res, 404, JsonObject{{"error", "not found"}});
      if (parts.size() == 4 && m == "GET") return json_reply(res, 200, it->second);
      // Merges top-level members into the stored meeting, replacing those with the same name.
      if (parts.size() == 4 && m == "PATCH" && body && body->is_object()) {
        for (const auto& [k, v] : body->as_object()) it->second.as_object()[k] = v;
        return json_reply(res, 200, it->second);
      }
      // Echoes the index as a string and `done`, or a null Json when it is absent; nothing is
      // stored.
      if (parts.size() == 6 && parts[4] == "actions" && m == "PATCH" && body) {
        const Json* done = body->find("done");
        return json_reply(res, 200, JsonObject{{"index", std::string(parts[5])}, {"done", done ? *done : Json()}});
      }
    }
    // Also the answer for a known path called with a method it does not serve.
    return json_reply(res, 404, JsonObject{{"error", "not found"}});
  }
};

// Seeds two meetings. The server starts before the public listener so that relays have an upstream
// to connect to.
FakeMeetingService::FakeMeetingService() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.meetings["m1"] = JsonObject{{"id", "m1"}, {"title", "Haftalık toplantı"}, {"durationSec", std::uint64_t{1800}}};
  s.meetings["m2"] = JsonObject{{"id", "m2"}, {"title", "Bütçe"}, {"durationSec", std::uint64_t{600}}};

  // Each hanging reply holds one pool thread, so the pool size bounds how many can hang while
  // other requests are still answered.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.server.Patch(".*", handler);
  s.server.Delete(".*", handler);
  s.server.Put(".*", handler);
  // Binds to a port of the server's choosing on loopback.
  s.server_port = s.server.bind_to_any_port("127.0.0.1");
  s.server_thread = std::thread([&s] { s.server.listen_after_bind(); });
  // stop() only reaches a server whose loop is running: wait for it, or a
  // test that ends at once leaves the loop accepting for ever.
  for (int i = 0; i < 5000 && !s.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // If this fails, `listen_fd` is -1 and the accept loop returns at its first accept.
  s.listen_fd = listen_loopback(s.port);
  s.accept_thread = std::thread([&s] { s.accept_loop(); });
}

// Hanging replies are released first so their threads can finish. `stopping` is set before the
// shutdown so the accept loop returns instead of retrying.
FakeMeetingService::~FakeMeetingService() {
  Impl& s = *impl_;
  release_hung();
  s.stopping = true;
  ::shutdown(s.listen_fd, SHUT_RDWR);
  // Joined before `relays` is read, since only the accept thread adds to it.
  s.accept_thread.join();
  ::close(s.listen_fd);
  {
    std::lock_guard lock(s.conn_mutex);
    // Wakes every relay blocked in poll.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : s.relays) t.join();
  // Stopped last, once no relay still forwards to it.
  s.server.stop();
  s.server_thread.join();
}

// The public port, so every request passes the recorder.
std::string FakeMeetingService::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeMeetingService::script(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{method, path}] = std::move(reply);
}

void FakeMeetingService::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
}

// Copies each entry. A request whose body is still arriving shows only what has come so far.
std::vector<RecordedRequest> FakeMeetingService::requests() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) out.push_back(*r);
  return out;
}

// A parser may still hold the current entry, so the rest of its body goes to an entry no longer in
// the log.
void FakeMeetingService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// True when `count` requests are held before the timeout, false otherwise.
bool FakeMeetingService::wait_hung(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->hung >= count; });
}

// `released` stays set, so any hanging reply that starts afterwards answers 503 at once.
void FakeMeetingService::release_hung() {
  std::lock_guard lock(impl_->mutex);
  impl_->released = true;
  impl_->changed.notify_all();
}

// Replaces the whole meeting; the GET, search and PATCH routes see it at once.
void FakeMeetingService::set_meeting(const std::string& id, Json meeting) {
  std::lock_guard lock(impl_->mutex);
  impl_->meetings[id] = std::move(meeting);
}

std::optional<Json> FakeMeetingService::meeting(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->meetings.find(id);
  if (it == impl_->meetings.end()) return std::nullopt;
  return it->second;
}

// Served by the audio route with this content type.
void FakeMeetingService::set_audio(const std::string& id, std::string content_type, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->audio[id] = {std::move(content_type), std::move(bytes)};
}

// A copy, in the order the upload handlers ran.
std::vector<std::string> FakeMeetingService::uploads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upload_bodies;
}

}  // namespace kasmo::testing
