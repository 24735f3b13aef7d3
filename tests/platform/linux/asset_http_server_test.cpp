// The loopback media origin against a real HTTP client (libcurl) on 127.0.0.1,
// with the asset scope's own rules behind it.

#include "platform/linux/asset_http_server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/protocols.hpp"
#include "core/fs.hpp"
#include "support/descriptor_limit.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;

// The page's encodeURIComponent.
std::string encode_component(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

struct Request {
  std::string url;
  std::string method = "GET";
  std::optional<std::string> host{};  // replaces the client's own; "" sends none
  std::optional<std::string> range{};
  bool http10 = false;
  bool keep_body = true;  // else only counted, and the last bytes kept
  std::function<void()> on_first_bytes{};
};

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::uint64_t body_bytes = 0;
  std::string tail;  // the last 16 bytes of the body

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::nullopt : std::optional(it->second);
  }
};

struct Transfer {
  const Request& request;
  Reply& reply;
};

std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.reply.body_bytes == 0 && t.request.on_first_bytes) t.request.on_first_bytes();
  t.reply.body_bytes += n;
  if (t.request.keep_body) {
    t.reply.body.append(data, n);
  } else {
    t.reply.tail.append(data, n);
    if (t.reply.tail.size() > 16) t.reply.tail.erase(0, t.reply.tail.size() - 16);
  }
  return n;
}

std::size_t on_header(char* data, std::size_t, std::size_t n, void* user) {
  auto& reply = *static_cast<Reply*>(user);
  std::string line(data, n);
  auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  value.erase(0, value.find_first_not_of(' '));
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  reply.headers[name] = value;
  return n;
}

Reply fetch(const Request& request) {
  Reply reply;
  Transfer transfer{request, reply};
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  if (request.host)
    headers = curl_slist_append(headers, ("Host:" + (request.host->empty() ? "" : " " + *request.host)).c_str());
  if (request.range) headers = curl_slist_append(headers, ("Range: " + *request.range).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.http10) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return reply;
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection of the test's own, for what curl does not do: hold one open
// without a request, or keep it after its answers.
class RawClient {
 public:
  RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit RawClient(std::uint16_t port) : RawClient() { connect(port); }

  bool connect(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ && ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close() { fd_.reset(); }
  // Ends the client's side only: the server still sends, and this reads.
  void half_close() { ::shutdown(fd_.get(), SHUT_WR); }
  // Closes with a reset, dropping whatever either side has not taken.
  void reset() {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }

  // From now on reads take at most `step` bytes, each after a pause of `every`.
  void pace(std::size_t step, std::chrono::milliseconds every) {
    step_ = step;
    pause_ = every;
  }

  // Sends `request` again and again, reading nothing, until the connection
  // has taken nothing more for `quiet`: the server has stopped reading.
  bool flood(std::string_view request, std::chrono::milliseconds quiet) {
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += request;
    std::size_t at = 0;
    for (;;) {
      ssize_t n = ::send(fd_.get(), batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at = (at + static_cast<std::size_t>(n)) % batch.size();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p{fd_.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(quiet.count()));
      if (ready == 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  // Whether anything (a byte or the end) comes within `bound`; nothing is consumed.
  bool hears_within(std::chrono::milliseconds bound) {
    pollfd p{fd_.get(), POLLIN, 0};
    return !pending_.empty() || ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
  }

  // The next whole answer's status and body; nothing if the connection ends
  // first or the bound passes. Its head, in lower case, is kept in `head()`.
  std::optional<std::pair<int, std::string>> answer(std::chrono::milliseconds bound = 20s) {
    const auto deadline = Clock::now() + bound;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!read_some(deadline)) return std::nullopt;
    std::string head = pending_.substr(0, head_end + 2);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 17));
    const std::size_t whole = head_end + 4 + length;
    while (pending_.size() < whole)
      if (!read_some(deadline)) return std::nullopt;
    std::pair<int, std::string> reply{std::stoi(head.substr(9, 3)), pending_.substr(head_end + 4, length)};
    pending_.erase(0, whole);
    head_ = std::move(head);
    return reply;
  }
  const std::string& head() const { return head_; }

  // Whether the server resets the connection within `bound`, read or not.
  bool reset_within(std::chrono::milliseconds bound) {
    pollfd p{fd_.get(), 0, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) > 0 && (p.revents & (POLLERR | POLLHUP));
  }

  // Whether the server ends the connection within `bound`; what it sends before is dropped.
  bool ended_within(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (read_some(deadline)) pending_.clear();
    return ended_;
  }

 private:
  // Appends what comes; false at the end of the connection or at the deadline.
  bool read_some(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    std::this_thread::sleep_for(pause_);
    char buffer[16384];
    ssize_t n = ::recv(fd_.get(), buffer, std::min(sizeof buffer, step_), 0);
    if (n <= 0) {
      ended_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  UniqueFd fd_;
  std::string pending_;
  std::string head_;
  bool ended_ = false;
  std::size_t step_ = 16384;
  std::chrono::milliseconds pause_{0};
};

// A lower limit on descriptors for the life of the scope.
class AssetHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(audio_ / "nested");
    fs::create_directories(recordings_);
    put(audio_ / "m1.mp3", wav_);
    put(audio_ / "nested" / "big file.wav", big_);
    put(audio_ / "empty.wav", "");
    put(audio_ / "id3.bin", "ID3\x04" + pattern_bytes(100));
    // A name holding what looks like an escape: it must be decoded once only.
    put(audio_ / "a%41.wav", wav_);
    put(audio_ / "aA.wav", "not this one");
    put(recordings_ / "kasmo-20240101-120000.wav", wav_);
    fs::create_symlink(recordings_ / "kasmo-20240101-120000.wav", audio_ / "escape.wav");
    fs::create_symlink(audio_ / "m1.mp3", audio_ / "inside.wav");

    restart({});
  }
  // `after_open` runs on the server's thread after each file is opened.
  void restart(AssetServerLimits limits, std::function<void()> after_open = {}) {
    server_.reset();
    auto server = AssetHttpServer::start(
        [cache = cache_, after_open](std::string_view encoded_path) {
          auto file = open_asset_file(cache, encoded_path);
          if (after_open) after_open();
          return file;
        },
        limits);
    ASSERT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
  }
  static void put(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(write_file_replace(p, bytes).has_value()); }

  std::string url(const fs::path& file) const { return server_->base() + encode_component(file.string()); }
  std::string host() const { return fmt::format("127.0.0.1:{}", server_->port()); }
  // A whole GET as a raw client sends it.
  std::string get_request(const fs::path& file, bool close = false) const {
    return "GET " + url(file).substr(server_->origin().size()) + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
  }
  // The next answer `client` reads is m1.mp3, whole.
  void expect_m1(RawClient& client) {
    auto reply = client.answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, 200);
    EXPECT_EQ(reply->second, wav_);
  }
  // A sparse file of `size` bytes that starts as a WAV file and ends with known bytes.
  fs::path sparse_file(const char* name, std::uint64_t size) {
    const fs::path file = audio_ / name;
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd && write_all(fd.get(), riff_).has_value());
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(::pwrite(fd.get(), "-the-last-bytes-", 16, static_cast<off_t>(size - 16)), 16);
    return file;
  }

  testing::TempDir tmp_;
  fs::path cache_ = tmp_.path() / "cache" / "io.kasmo.desktop";
  fs::path audio_ = cache_ / "audio";
  fs::path recordings_ = tmp_.path() / "data" / "io.kasmo.desktop" / "recordings";
  const std::string riff_{"RIFF\x24\x00\x00\x00WAVEfmt ", 16};
  std::string wav_ = riff_ + pattern_bytes(1000);
  std::string big_ = riff_ + pattern_bytes(5'000'000 - 16);
  std::unique_ptr<AssetHttpServer> server_;
};

TEST_F(AssetHttpServerTest, TheBaseAddressIsALoopbackOriginWithAFreshTokenAndThePageLearnsIt) {
  const std::string base = server_->base();
  const std::string origin = "http://" + host();
  EXPECT_EQ(server_->origin(), origin);
  ASSERT_TRUE(base.starts_with(origin + "/") && base.ends_with("/")) << base;
  const std::string token = base.substr(origin.size() + 1, base.size() - origin.size() - 2);
  EXPECT_EQ(token.size(), 64u) << base;  // 256 random bits
  EXPECT_TRUE(std::ranges::all_of(token, [](char c) { return std::isxdigit(c) && !std::isupper(c); })) << base;
  EXPECT_EQ(server_->page_script(), "(window.__KASMO__ ?\?= {}).assetBase = \"" + base + "\";");

  // The policy admits exactly this origin for media.
  EXPECT_TRUE(content_security_policy(server_->origin())
                  .ends_with("; media-src 'self' asset: asset://localhost " + server_->origin()));

  // Each run has a token and a port of its own.
  auto other = AssetHttpServer::start([](std::string_view) {
    return AssetOpening(std::unexpected(AssetRefusal{404, {}}));
  });
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->port(), server_->port());
  EXPECT_NE((*other)->base().substr((*other)->origin().size()), base.substr(server_->origin().size()));
}

TEST_F(AssetHttpServerTest, ServesWholeFilesOfTheScopeToItsOwnHostAndTokenOnly) {
  const std::string token_part = server_->base().substr(server_->origin().size());  // "/TOKEN/"
  std::string wrong_token = server_->base();
  wrong_token[server_->origin().size() + 5] = wrong_token[server_->origin().size() + 5] == 'a' ? 'b' : 'a';
  const std::string m1 = encode_component((audio_ / "m1.mp3").string());
  struct Case {
    std::string what;
    Request request;
    long status;
    std::string body;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"by signature, whatever the name", {.url = url(audio_ / "m1.mp3")}, 200, wav_, "audio/x-wav"},
      {"query ignored", {.url = url(audio_ / "m1.mp3") + "?t=1"}, 200, wav_, "audio/x-wav"},
      {"link inside the folder", {.url = url(audio_ / "inside.wav")}, 200, wav_, "audio/x-wav"},
      {"mp3 by signature", {.url = url(audio_ / "id3.bin")}, 200, "ID3\x04" + pattern_bytes(100), "audio/mpeg"},
      {"decoded once", {.url = url(audio_ / "a%41.wav")}, 200, wav_, "audio/x-wav"},
      {"empty file", {.url = url(audio_ / "empty.wav")}, 200, "", "text/html"},
      {"own host given", {.url = url(audio_ / "m1.mp3"), .host = host()}, 200, wav_, "audio/x-wav"},
      // Refused before anything else: a wrong token or host learns nothing.
      {"wrong token", {.url = wrong_token + m1}, 404, "", std::nullopt},
      {"no token", {.url = server_->origin() + "/" + m1}, 404, "", std::nullopt},
      {"token without its slash",
       {.url = server_->origin() + token_part.substr(0, token_part.size() - 1) + m1},
       404,
       "",
       std::nullopt},
      {"host by name",
       {.url = url(audio_ / "m1.mp3"), .host = fmt::format("localhost:{}", server_->port())},
       404,
       "",
       std::nullopt},
      {"another port",
       {.url = url(audio_ / "m1.mp3"), .host = fmt::format("127.0.0.1:{}", server_->port() + 1)},
       404,
       "",
       std::nullopt},
      {"no port", {.url = url(audio_ / "m1.mp3"), .host = "127.0.0.1"}, 404, "", std::nullopt},
      {"rebound name", {.url = url(audio_ / "m1.mp3"), .host = "attacker.example"}, 404, "", std::nullopt},
      {"no host at all", {.url = url(audio_ / "m1.mp3"), .host = "", .http10 = true}, 404, "", std::nullopt},
      {"wrong token, other method", {.url = wrong_token + m1, .method = "POST"}, 404, "", std::nullopt},
      // The asset scope's rules.
      {"outside the folder", {.url = url(recordings_ / "kasmo-20240101-120000.wav")}, 403, "", std::nullopt},
      {"link leading out", {.url = url(audio_ / "escape.wav")}, 403, "", std::nullopt},
      {"dot-dot", {.url = url(audio_ / "nested" / ".." / "m1.mp3")}, 403, "", std::nullopt},
      {"NUL", {.url = server_->base() + m1 + "%00x"}, 403, "", std::nullopt},
      {"relative path", {.url = server_->base() + "audio%2Fm1.mp3"}, 403, "", std::nullopt},
      {"missing file", {.url = url(audio_ / "none.wav")}, 404, "", std::nullopt},
      {"folder", {.url = url(audio_ / "nested")}, 404, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = fetch(c.request);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
      EXPECT_EQ(r.header("accept-ranges"), "bytes");
    }
  }
}

TEST_F(AssetHttpServerTest, AnswersGetAndHeadOnly) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    auto r = fetch({.url = url(audio_ / "m1.mp3"), .method = method});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("allow"), "GET, HEAD");
    EXPECT_EQ(r.body, "");
  }
  auto head = fetch({.url = url(audio_ / "m1.mp3"), .method = "HEAD"});
  ASSERT_EQ(head.code, CURLE_OK) << curl_easy_strerror(head.code);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(wav_.size()));
  EXPECT_EQ(head.header("content-type"), "audio/x-wav");
  EXPECT_EQ(head.body_bytes, 0u);

  auto head_range = fetch({.url = url(audio_ / "m1.mp3"), .method = "HEAD", .range = "bytes=10-19"});
  EXPECT_EQ(head_range.status, 206);
  EXPECT_EQ(head_range.header("content-range"), fmt::format("bytes 10-19/{}", wav_.size()));
  EXPECT_EQ(head_range.header("content-length"), "10");
  EXPECT_EQ(head_range.body_bytes, 0u);
}

TEST_F(AssetHttpServerTest, RangesAreAnsweredWholeByTheAssetRules) {
  const auto big = url(audio_ / "nested" / "big file.wav");
  struct Case {
    std::string range;
    long status;
    std::optional<std::string> content_range;
    std::uint64_t first = 0, length = 0;
  };
  const Case cases[] = {
      // Far beyond the asset protocol's cap per answer: no cap here.
      {"bytes=0-", 206, "bytes 0-4999999/5000000", 0, 5'000'000},
      {"bytes=100-199", 206, "bytes 100-199/5000000", 100, 100},
      {"Bytes=4999990-6000000", 206, "bytes 4999990-4999999/5000000", 4'999'990, 10},
      {"bytes=-10", 206, "bytes 4999990-4999999/5000000", 4'999'990, 10},
      {"bytes=-9000000", 206, "bytes 0-4999999/5000000", 0, 5'000'000},
      {"bytes=4999999-4999999", 206, "bytes 4999999-4999999/5000000", 4'999'999, 1},
      {"bytes=5000000-", 416, "bytes */5000000"},
      {"bytes=6000000-7000000", 416, "bytes */5000000"},
      {"bytes=0-1,5000000-", 416, "bytes */5000000"},
      {"bytes=-0", 416, "bytes */5000000"},
      {"bytes=9-3", 416, "bytes */5000000"},
      {"items=0-1", 416, "bytes */5000000"},
      // Several satisfiable ranges get the whole file.
      {"bytes=0-9,20-29", 200, std::nullopt, 0, 5'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = fetch({.url = big, .range = c.range});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-range"), c.content_range);
    EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("content-type"), c.status == 416 ? std::nullopt : std::optional<std::string>("audio/x-wav"));
    EXPECT_TRUE(r.body == big_.substr(c.first, c.length)) << r.body.size() << " bytes";
  }
  auto empty = fetch({.url = url(audio_ / "empty.wav"), .range = "bytes=0-"});
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.header("content-range"), "bytes */0");
}

std::uint64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
  return 0;
}

TEST_F(AssetHttpServerTest, AHundredMegabyteFileStreamsWithFlatMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's quarantine keeps freed chunks resident";
#endif
  constexpr std::uint64_t size = 100ull * 1024 * 1024;
  const fs::path file = sparse_file("long.wav", size);
  // Start the peak over from what the process holds now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = status_kib("VmRSS:");

  auto r = fetch({.url = url(file), .keep_body = false});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_bytes, size);
  EXPECT_EQ(r.tail, "-the-last-bytes-");
  const std::uint64_t peak = status_kib("VmHWM:");
  EXPECT_LT(peak - std::min(peak, before), 20u * 1024) << "KiB of growth while serving " << size / 1024 << " KiB";
}

TEST_F(AssetHttpServerTest, ARequestBodyIsNotKept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's quarantine keeps freed chunks resident";
#endif
  constexpr std::size_t size = 256ull * 1024 * 1024;
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = status_kib("VmRSS:");

  RawClient client(server_->port());
  ASSERT_TRUE(client.send(fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n",
                                      url(audio_ / "m1.mp3").substr(server_->origin().size()), host(), size)));
  const std::string chunk(1024 * 1024, 'x');
  for (std::size_t sent = 0; sent < size; sent += chunk.size()) ASSERT_TRUE(client.send(chunk));
  auto reply = client.answer();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, 405);
  const std::uint64_t peak = status_kib("VmHWM:");
  EXPECT_LT(peak - std::min(peak, before), 20u * 1024) << "KiB of growth while taking " << size / 1024 << " KiB";
}

TEST_F(AssetHttpServerTest, AFileCutShortWhileStreamingEndsTheConnectionEarly) {
  // One connection at a time: the next request is served only once the cut
  // connection has been let go.
  restart({.max_connections = 1});
  constexpr std::uint64_t size = 64ull * 1024 * 1024;
  const fs::path file = sparse_file("shrinking.wav", size);
  auto r = fetch({.url = url(file), .keep_body = false, .on_first_bytes = [&] { fs::resize_file(file, 0); }});
  EXPECT_EQ(r.status, 200);
  // A body shorter than its announced length must not pass for a whole one.
  EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(r.code);
  EXPECT_LT(r.body_bytes, size);

  // The server goes on serving.
  EXPECT_EQ(fetch({.url = url(audio_ / "m1.mp3")}).body, wav_);
}

TEST_F(AssetHttpServerTest, ConnectionsWaitingForARequestAreClosedAfterTheIdleTime) {
  restart({.idle_timeout = 500ms});
  struct Case {
    std::string what;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"a request never finished", "GET " + url(audio_ / "m1.mp3").substr(server_->origin().size()) + " HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(c.sent));
    EXPECT_TRUE(client.ended_within(20s));
  }

  // The server goes on serving.
  EXPECT_EQ(fetch({.url = url(audio_ / "m1.mp3")}).body, wav_);
}

TEST_F(AssetHttpServerTest, EachAnswerIsTheLastOfItsConnectionAndSaysSo) {
  const std::string request = get_request(audio_ / "m1.mp3");
  struct Case {
    std::string what;
    std::string sent;  // in one write
    bool half_close;   // then
    int status;
  };
  const Case cases[] = {
      {"one request", request, false, 200},
      {"one request, then a half-close", request, true, 200},
      {"requests pipelined", request + request + request, false, 200},
      {"requests pipelined, then a half-close", request + request + request, true, 200},
      {"a request the server cannot read", "NONSENSE\r\n\r\n" + request, false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(c.sent));
    if (c.half_close) client.half_close();
    auto reply = client.answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->second, wav_);
    }
    EXPECT_NE(client.head().find("\r\nconnection: close\r\n"), std::string::npos) << client.head();
    // Whole, and then the end: no answer follows it on this connection.
    EXPECT_FALSE(client.answer(5s));
    EXPECT_TRUE(client.ended_within(1s));
  }
}

TEST_F(AssetHttpServerTest, AnAnswerReadSlowerThanTheIdleTimeIsNotCut) {
  restart({.idle_timeout = 500ms});
  // Far more than the sockets' buffers hold: the answer is still being written
  // while the reader stops.
  constexpr std::uint64_t size = 32ull * 1024 * 1024;
  const fs::path file = sparse_file("slow.wav", size);
  auto r = fetch({.url = url(file), .keep_body = false, .on_first_bytes = [] { std::this_thread::sleep_for(2s); }});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_bytes, size);
  EXPECT_EQ(r.tail, "-the-last-bytes-");
}

TEST_F(AssetHttpServerTest, AnAnswerWhoseReaderTakesNothingForTheStallTimeIsCut) {
  restart({.stall_timeout = 1s});
  // More than the sockets' buffers hold (some megabytes), so that the answer
  // is still being written while the reader holds back.
  constexpr std::uint64_t size = 6ull * 1024 * 1024;
  const fs::path file = sparse_file("stalled.wav", size);
  struct Case {
    std::string what;
    std::chrono::milliseconds wait;  // before reading at all
    std::size_t step;                // then this much at a time
    std::chrono::milliseconds every;
    bool whole;
  };
  const Case cases[] = {
      // Seconds of reading that takes bytes all along, though its side of the
      // connection asks for more only once a whole segment's room is free.
      {"keeps taking bytes slowly", 0ms, 8 * 1024, 8ms, true},
      {"stops reading", 3s, 16 * 1024, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = Clock::now();
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(get_request(file)));
    std::this_thread::sleep_for(c.wait);
    client.pace(c.step, c.every);
    auto reply = client.answer(60s);
    if (c.whole) {
      EXPECT_GT(Clock::now() - started, 4s) << "read faster than the case means to";
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->first, 200);
      EXPECT_EQ(reply->second.size(), size);
      EXPECT_TRUE(reply->second.ends_with("-the-last-bytes-"));
    } else {
      EXPECT_FALSE(reply) << "the whole answer came";
    }
  }
  // The server goes on serving.
  EXPECT_EQ(fetch({.url = url(audio_ / "m1.mp3")}).body, wav_);
}

TEST_F(AssetHttpServerTest, ConnectionsThatAskAndNeverReadAreCutAndTheirPlacesServeAgain) {
  const AssetServerLimits limits{.stall_timeout = 3s};
  restart(limits);
  // Programs without the token that send request after request and read
  // none of the answers: each connection is answered once and ended, with
  // the requests it sent after the first dropped.
  {
    std::vector<RawClient> flooders;
    for (std::size_t i = 0; i < limits.max_connections; ++i) flooders.emplace_back(server_->port());
    const std::string request = "GET /none HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    std::vector<std::jthread> flooding;
    for (auto& f : flooders) flooding.emplace_back([&f, &request] { f.flood(request, 500ms); });
    flooding.clear();
    for (auto& f : flooders) EXPECT_TRUE(f.reset_within(20s));
    RawClient player(server_->port());
    ASSERT_TRUE(player.send(get_request(audio_ / "m1.mp3")));
    ASSERT_TRUE(player.hears_within(2s));
    expect_m1(player);
  }

  // Every place taken by readers that ask for more than the sockets hold and
  // never read. A new connection waits while they hold every place, and is
  // served once their answers have stalled for the stall time.
  const fs::path large = sparse_file("large.wav", 6ull * 1024 * 1024);
  std::vector<RawClient> takers;
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    takers.emplace_back(server_->port());
    ASSERT_TRUE(takers.back().send(get_request(large)));
  }
  RawClient player(server_->port());
  ASSERT_TRUE(player.send(get_request(audio_ / "m1.mp3")));
  EXPECT_FALSE(player.hears_within(300ms));
  expect_m1(player);
  // Reset, with the answers they never took dropped.
  for (auto& t : takers) EXPECT_TRUE(t.reset_within(20s));

  // The server goes on serving, its places free again.
  EXPECT_EQ(fetch({.url = url(audio_ / "m1.mp3")}).body, wav_);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(AssetHttpServerTest, EveryConnectionThatEndsGivesBackItsPlaceAndItsDescriptor) {
  const AssetServerLimits limits{.idle_timeout = 1s};
  // More connections, one after another, than there are places: each must
  // give its place back however it ends.
  const std::size_t many = limits.max_connections + 8;
  auto one_after_another = [&](const std::function<void(RawClient&)>& use, const fs::path& file = {}) {
    for (std::size_t i = 0; i < many; ++i) {
      SCOPED_TRACE(i);
      RawClient client(server_->port());
      ASSERT_TRUE(client.send(get_request(file.empty() ? audio_ / "m1.mp3" : file)));
      use(client);
    }
  };
  // As many connections as there are places at once, each answered, then
  // sent `more` and left open past the idle time.
  auto left_open = [&](std::string_view more) {
    std::vector<RawClient> kept;
    for (std::size_t i = 0; i < limits.max_connections; ++i) {
      kept.emplace_back(server_->port());
      ASSERT_TRUE(kept.back().send(get_request(audio_ / "m1.mp3")));
      expect_m1(kept.back());
      kept.back().send(more);
    }
    std::this_thread::sleep_for(limits.idle_timeout + 1s);
    for (auto& k : kept) EXPECT_TRUE(k.ended_within(20s));
  };
  // A file cut short between its open and its first read: its answer is an
  // error of the server's.
  const fs::path shrinking = audio_ / "shrinking.wav";
  auto cut_short = [&] { fs::resize_file(shrinking, 0); };
  struct Case {
    std::string what;
    std::function<void()> run;
    std::function<void()> after_open{};
  };
  const Case cases[] = {
      {"answered, then closed by the client", [&] { one_after_another([&](RawClient& c) { expect_m1(c); }); }},
      {"closed before the answer is read", [&] { one_after_another([](RawClient&) {}); }},
      {"answered, then asked again on the connection that ended",
       [&] {
         one_after_another([&](RawClient& c) {
           expect_m1(c);
           c.send(get_request(audio_ / "m1.mp3"));  // may fail: the connection is over
           EXPECT_FALSE(c.answer(5s));
         });
       }},
      // A client that starts a next request after its answer and ends in the
      // middle of it, by a reset, by a half-close, or not at all until the
      // idle time. Past the idle time the server must still be there.
      {"answered, then part of a next request and a reset",
       [&] {
         one_after_another([&](RawClient& c) {
           expect_m1(c);
           c.send("GET /x");
           c.reset();
         });
         std::this_thread::sleep_for(limits.idle_timeout + 1s);
       }},
      {"answered, then part of a next request and a half-close",
       [&] {
         one_after_another([&](RawClient& c) {
           expect_m1(c);
           c.send("GET /x");
           c.half_close();
           EXPECT_TRUE(c.ended_within(20s));
         });
         std::this_thread::sleep_for(limits.idle_timeout + 1s);
       }},
      {"answered, then part of a next request, left open past the idle time", [&] { left_open("GET /x"); }},
      {"reset while its answer is written",
       [&] {
         one_after_another(
             [&](RawClient& c) {
               ASSERT_TRUE(c.hears_within(20s));
               c.reset();
             },
             audio_ / "nested" / "big file.wav");
       }},
      {"answered with an error, then closed by the client",
       [&] {
         one_after_another(
             [&](RawClient& c) {
               auto reply = c.answer();
               ASSERT_TRUE(reply);
               EXPECT_EQ(reply->first, 500);
               put(shrinking, wav_);
             },
             shrinking);
       },
       cut_short},
      {"answered, then left open", [&] { left_open(""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(shrinking, wav_);
    restart(limits, c.after_open);
    const std::size_t before = open_descriptors();
    c.run();
    // A new connection is answered at once.
    RawClient next(server_->port());
    ASSERT_TRUE(next.send(get_request(audio_ / "m1.mp3")));
    ASSERT_TRUE(next.hears_within(2s));
    expect_m1(next);
    next.close();
    // Every descriptor of those connections is closed.
    const auto deadline = Clock::now() + 20s;
    while (open_descriptors() != before && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST_F(AssetHttpServerTest, BeyondTheConnectionCapConnectionsWaitUntilOneIsLetGo) {
  restart({.max_connections = 2});
  RawClient holders[] = {RawClient(server_->port()), RawClient(server_->port())};
  RawClient waiting[] = {RawClient(server_->port()), RawClient(server_->port())};
  for (auto& w : waiting) ASSERT_TRUE(w.send(get_request(audio_ / "m1.mp3", /*close=*/true)));
  // Nothing is read from them while the holders hold on.
  for (auto& w : waiting) EXPECT_FALSE(w.hears_within(300ms));

  // One holder lets go: the first waiting connection is served, and once it
  // is closed after its answer, the second.
  holders[0].close();
  for (auto& w : waiting) {
    expect_m1(w);
    EXPECT_TRUE(w.ended_within(20s));
  }
  EXPECT_EQ(fetch({.url = url(audio_ / "m1.mp3")}).body, wav_);
}

TEST_F(AssetHttpServerTest, AfterRunningOutOfDescriptorsItAcceptsAgainOnceSomeAreFree) {
  // The clients' own sockets are made first; the server then has descriptors
  // for only some of their connections, and the others find none.
  constexpr int served = 6, starved = 3;
  std::vector<RawClient> clients(served + starved);
  {
    testing::ScopedDescriptorLimit limit(testing::limit_leaving_free(served));
    ASSERT_TRUE(limit.ok());
    for (auto& c : clients) ASSERT_TRUE(c.connect(server_->port()));
    // The last connection that fits is answered (no file to open: a refusal),
    // so the server has tried the next one by now.
    ASSERT_TRUE(clients[served - 1].send("GET /none HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    auto refusal = clients[served - 1].answer();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->first, 404);
    ASSERT_TRUE(clients.back().send(get_request(audio_ / "m1.mp3", /*close=*/true)));
    EXPECT_FALSE(clients.back().hears_within(300ms));

    // Descriptors come free: the starved connection is served, and so is a
    // new one, under the same limit.
    for (int i = 0; i < served; ++i) clients[static_cast<std::size_t>(i)].close();
    auto late = clients.back().answer();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->first, 200);
    EXPECT_EQ(late->second, wav_);
    clients.clear();
    auto r = fetch({.url = url(audio_ / "m1.mp3")});
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, wav_);
  }
}

}  // namespace
}  // namespace kasmo
