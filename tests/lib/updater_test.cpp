// The updater against a loopback update server: the manifest check with its
// version order, and downloads that install only a file whose minisign
// signature verifies, leaving the old executable and nothing else behind on
// every failure, and a hostile update host that costs the program nothing but
// an error. Keys and signatures come from the minisign tool itself.

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/service_fixture.hpp"
#include "context/app_context.hpp"
#include "context/assets.hpp"
#include "context/origins.hpp"
#include "core/fs.hpp"
#include "lib/plugins.hpp"
#include "lib/update_readers.hpp"
#include "lib/updater.hpp"
#include "platform/page_calls.hpp"
#include "support/headless_app.hpp"
#include "support/silent_server.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(length);
  return out;
}

std::string read(const fs::path& path) { return *read_file(path); }

void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
}

// A minisign key pair made by the tool, in a folder of its own.
struct KeyPair {
  TempDir dir;
  KeyPair() { run("minisign -G -W -p " + (dir.path() / "pub").string() + " -s " + (dir.path() / "sec").string()); }
  // The public key as the program is configured with it: base64 of the file.
  std::string configured() const { return base64(read(dir.path() / "pub")); }
  // The key id as minisign names it in the key file's comment.
  std::string id() const {
    const std::string pub = read(dir.path() / "pub");
    const std::string comment = pub.substr(0, pub.find('\n'));
    return comment.substr(comment.rfind(' ') + 1);
  }
  // The manifest's "signature" for `bytes`: base64 of the signature file.
  std::string sign(std::string_view bytes, bool legacy = false) const {
    const fs::path file = dir.path() / "payload";
    write(file, bytes);
    run(fmt::format("minisign -S {} -s {} -m {} -x {}.minisig", legacy ? "-l" : "", (dir.path() / "sec").string(),
                    file.string(), file.string()));
    return base64(read(dir.path() / "payload.minisig"));
  }
};

// Bytes that fill several of the client's pieces.
std::string new_program() {
  std::string bytes(700001, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

// Holds a reply back until the test lets it go (or, so that no test can
// hang on it, for half a minute).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, 30s, [this] { return open_; });
  }
  // Waits until `time`; true when the gate opened before.
  bool opens_before(std::chrono::steady_clock::time_point time) {
    std::unique_lock lock(mutex_);
    return opened_.wait_until(lock, time, [this] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A piece of an endless stream.
const std::string& filler() {
  static const std::string piece(65536, ' ');
  return piece;
}

// How the update server answers one path.
struct Reply {
  int status = 200;
  std::string body;
  std::optional<std::size_t> announce;  // a Content-Length above the body's size: the rest never comes
  bool break_chunked = false;           // chunked, and the connection breaks before the last chunk
  std::string redirect;                 // a 302 to this path or address
  std::chrono::milliseconds delay{0};   // before anything is sent
  std::function<void(httplib::Response&)> custom;

  static Reply ok(std::string body) { return with_status(200, std::move(body)); }
  static Reply with_status(int status, std::string body = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply announcing(std::string body, std::size_t length) {
    Reply r = ok(std::move(body));
    r.announce = length;
    return r;
  }
  static Reply broken_chunked(std::string body) {
    Reply r = ok(std::move(body));
    r.break_chunked = true;
    return r;
  }
  static Reply moved(std::string path, std::chrono::milliseconds delay = 0ms) {
    Reply r;
    r.redirect = std::move(path);
    r.delay = delay;
    return r;
  }
  static Reply by(std::function<void(httplib::Response&)> answer) {
    Reply r;
    r.custom = std::move(answer);
    return r;
  }
  // Bytes without end as far as any limit here can tell, chunked or under a
  // Content-Length. After 64 MiB the connection breaks: a client that takes
  // them all fails, rather than the test running out of memory or disk.
  static Reply endless(std::optional<std::size_t> announced = std::nullopt) {
    return by([announced](httplib::Response& res) {
      if (announced)
        res.set_content_provider(*announced, "application/octet-stream",
                                 [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                   return sink.write(filler().data(), std::min(length, filler().size()));
                                 });
      else
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
          return offset < (std::size_t{64} << 20) && sink.write(filler().data(), filler().size());
        });
    });
  }
  // A byte every tenth of a second: never still for long, never done.
  static Reply trickle() {
    return by([](httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
        std::this_thread::sleep_for(100ms);
        return offset < 300 && sink.write(" ", 1);
      });
    });
  }
  // `body` five bytes every 10 ms, never still for long but far below any
  // useful rate, and the rest at once when `gate` opens.
  static Reply trickled(std::string body, std::shared_ptr<Gate> gate) {
    return by([body = std::move(body), gate](httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (gate->is_open()) return sink.write(body.data() + offset, body.size() - offset);
                                 std::this_thread::sleep_for(10ms);
                                 return sink.write(body.data() + offset,
                                                   std::min<std::size_t>(5, body.size() - offset));
                               });
    });
  }
  // `body` under its Content-Length in pieces of `burst` bytes, one every
  // `period` on a fixed beat (the first at once), nothing in between; or, with
  // no `body`, `length` bytes of the same. Breaks off when `gate` opens.
  static Reply bursts(std::size_t burst, std::chrono::milliseconds period, std::shared_ptr<Gate> gate, std::string body,
                      std::size_t length = 0) {
    if (!body.empty()) length = body.size();
    return by([=](httplib::Response& res) {
      const auto start = std::chrono::steady_clock::now();
      res.set_content_provider(length, "application/octet-stream",
                               [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (gate->opens_before(start + period * (offset / burst))) return false;
                                 const std::size_t n = std::min(burst, length - offset);
                                 const std::string piece = body.empty() ? std::string(n, ' ') : body.substr(offset, n);
                                 return sink.write(piece.data(), piece.size());
                               });
    });
  }
  // The first `sent` bytes of `body`, then the rest once `gate` opens.
  static Reply held(std::string body, std::size_t sent, std::shared_ptr<Gate> gate) {
    return by([body = std::move(body), sent, gate](httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, sent, gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= sent) gate->wait();
                                 const std::size_t end = offset < sent ? sent : body.size();
                                 return sink.write(body.data() + offset, end - offset);
                               });
    });
  }
};

class UpdateServer {
 public:
  UpdateServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  void serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  std::vector<httplib::Headers> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    Reply r;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.headers);
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        return;
      }
      r = it->second;
    }
    std::this_thread::sleep_for(r.delay);
    res.status = r.status;
    if (r.custom) {
      r.custom(res);
    } else if (!r.redirect.empty()) {
      res.status = 302;
      res.set_header("Location", r.redirect);
    } else if (r.announce) {
      std::string body = r.body;
      res.set_content_provider(*r.announce, "application/octet-stream",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= body.size()) return false;
                                 sink.write(body.data() + offset, body.size() - offset);
                                 return true;
                               });
    } else if (r.break_chunked) {
      std::string body = r.body;
      res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset > 0) return false;
        sink.write(body.data(), body.size() / 2);
        return true;
      });
    } else {
      res.set_content(r.body, "application/octet-stream");
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<httplib::Headers> requests_;
};

std::string manifest(const std::string& version, const std::string& platforms) {
  return fmt::format(R"({{"version":"{}","notes":"Daha hızlı yükleme","pub_date":"2026-12-01T10:00:00Z",)"
                     R"("mystery":[1,2],"platforms":{}}})",
                     version, platforms);
}

std::string platform_entry(const std::string& key, const std::string& url, const std::string& signature) {
  return fmt::format(R"({{"{}":{{"url":"{}","signature":"{}","size":3}}}})", key, url, signature);
}

class UpdaterTest : public ::testing::Test {
 protected:
  Updater updater(std::string public_key, UpdateLimits limits = {}) const {
    return Updater(server_.url("/download/latest.json"), std::move(public_key), target_, limits);
  }

  // The dummy executable that an install replaces.
  void make_target(mode_t mode = 0750) {
    fs::create_directories(target_.parent_path());
    write(target_, "#!/bin/sh\necho 0.3.1\n");
    ::chmod(target_.c_str(), mode);
  }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target_.parent_path())) names.push_back(e.path().filename());
    return names;
  }
  mode_t target_mode() const {
    struct stat st {};
    ::stat(target_.c_str(), &st);
    return st.st_mode & 07777;
  }
  void TearDown() override { EXPECT_EQ(proxy_.requests().size(), 0u) << "a request left this machine"; }

  ScopedEnv no_proxy_{"no_proxy", std::string("127.0.0.1")};
  // Any other host is asked through this proxy of ours, which only records:
  // what reaches it is what the updater sent off this machine.
  UpdateServer proxy_;
  ScopedEnv http_proxy_{"http_proxy", proxy_.url("")};
  ScopedEnv https_proxy_{"https_proxy", proxy_.url("")};
  UpdateServer server_;
  TempDir dir_;
  fs::path target_ = dir_.path() / "bin" / "kasmo";
};

// --- the check -----------------------------------------------------------------------

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersionInSemanticVersionOrder) {
  struct Case {
    std::string offered, current;
    std::optional<std::string> found;  // the update's version, or no update
  };
  const Case cases[] = {
      {"0.4.0", "0.3.1", "0.4.0"},
      {"0.3.1", "0.3.1", std::nullopt},
      {"0.3.0", "0.3.1", std::nullopt},
      {"v0.4.0", "0.3.1", "0.4.0"},  // shown as "v{v}" by the page: no second "v"
      {"0.3.1", "v0.3.1", std::nullopt},
      {"0.10.0", "0.9.9", "0.10.0"},  // numbers, not texts
      {"1.0.0", "0.99.99", "1.0.0"},
      {"0.3.2-rc.1", "0.3.1", "0.3.2-rc.1"},
      {"0.4.0-rc.1", "0.4.0", std::nullopt},  // a pre-release is below its release
      {"0.4.0", "0.4.0-rc.1", "0.4.0"},
      {"0.4.0-beta.11", "0.4.0-beta.2", "0.4.0-beta.11"},         // numeric identifiers by value
      {"0.4.0-beta", "0.4.0-alpha.9", "0.4.0-beta"},              // words in ASCII order
      {"0.4.0-alpha.beta", "0.4.0-alpha.1", "0.4.0-alpha.beta"},  // words above numbers
      {"0.4.0-alpha.1", "0.4.0-alpha", "0.4.0-alpha.1"},          // fewer identifiers are below
      {"0.4.0-alpha", "0.4.0-alpha.1", std::nullopt},
      {"0.4.0-rc.1+build.7", "0.4.0-rc.1", std::nullopt},  // build metadata has no say
  };
  for (const auto& c : cases) {
    server_.serve("/download/latest.json",
                  Reply::ok(manifest(c.offered, platform_entry("linux-x86_64", "https://dl.example/k", "c2ln"))));
    auto found = sync_wait(updater("key").check(c.current));
    ASSERT_TRUE(found) << c.offered << " vs " << c.current << ": " << found.error().text();
    ASSERT_EQ(found->has_value(), c.found.has_value()) << c.offered << " vs " << c.current;
    if (c.found) {
      EXPECT_EQ((*found)->version, *c.found);
    }
  }

  // The whole update, from a manifest with keys the updater does not know.
  server_.serve(
      "/download/latest.json",
      Reply::ok(manifest("0.4.0", R"({"windows-x86_64":{"url":"https://dl.example/k.msi","signature":"d2lu"},)"
                                  R"("linux-x86_64":{"url":"https://dl.example/k","signature":"c2ln"}})")));
  auto found = sync_wait(updater("key").check("0.3.1"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "0.4.0");
  EXPECT_EQ((*found)->notes, "Daha hızlı yükleme");
  EXPECT_EQ((*found)->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*found)->url, "https://dl.example/k");
  EXPECT_EQ((*found)->signature, "c2ln");
  // The manifest is public: no credentials, the client's own user agent.
  const auto sent = server_.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent.back().count("Authorization"));
  EXPECT_EQ(sent.back().find("User-Agent")->second, "KasmoDesktop/0.3.1");
}

// Limits that a waiting case reaches in a second or two.
UpdateLimits stalling_after_1s() {
  UpdateLimits limits;
  limits.check_stall = 1s;
  limits.download_stall = 1s;
  return limits;
}
UpdateLimits check_total_2s() {
  UpdateLimits limits;
  limits.check_total = 2s;
  return limits;
}

TEST_F(UpdaterTest, CheckFailuresAreOneText) {
  const std::string linux_entry = platform_entry("linux-x86_64", "https://dl.example/k", "c2ln");
  const std::string good = manifest("0.4.0", linux_entry);
  // A chain of redirects, each quick enough on its own, that together take
  // longer than the check may.
  for (int hop = 0; hop < 6; ++hop)
    server_.serve(fmt::format("/hop/{}", hop), Reply::moved(fmt::format("/hop/{}", hop + 1), 500ms));
  server_.serve("/hop/6", Reply::ok(good));
  testing::SilentServer silent;
  struct Case {
    Reply reply;
    std::string error;  // the whole text, or its beginning when it ends with "…"
    UpdateLimits limits = {};
    std::string endpoint = {};  // when not the update server's
  };
  const Case cases[] = {
      {Reply::with_status(404, "not here"), "update check failed: the server answered with status 404"},
      {Reply::with_status(503), "update check failed: the server answered with status 503"},
      {Reply::ok("{\"version\":"), "update check failed: invalid update manifest: …"},
      {Reply::ok("[]"), "update check failed: invalid update manifest: not an object"},
      {Reply::ok(manifest("0.4", linux_entry)),
       "update check failed: invalid update manifest: invalid version \"0.4\""},
      {Reply::ok(manifest("0.4.0", platform_entry("windows-x86_64", "https://dl.example/k.msi", "d2lu"))),
       "update check failed: the update manifest has no entry for linux-x86_64"},
      {Reply::ok(manifest("0.4.0", R"({"linux-x86_64":{"signature":"c2ln"}})")),
       "update check failed: invalid update manifest: no text \"url\""},
      // A hostile host: the first address's rule for every redirect, a bounded
      // manifest, no wait without end.
      {Reply::moved("http://updates.example/latest.json"),
       "update check failed: redirect refused: not an https address: \"http://updates.example/latest.json\""},
      {Reply::moved("ftp://127.0.0.1/latest.json"),
       "update check failed: redirect refused: not an https address: \"ftp://127.0.0.1/latest.json\""},
      {Reply::endless(), "update check failed: the reply is larger than 1048576 bytes"},
      {Reply::announcing("{", 2 << 20), "update check failed: the reply is larger than 1048576 bytes"},
      {Reply::ok(good + std::string((1 << 20) - good.size() + 1, ' ')),
       "update check failed: the reply is larger than 1048576 bytes"},
      {{},
       "update check failed: Timeout was reached: Operation too slow. …",
       stalling_after_1s(),
       silent.base_url() + "/latest.json"},
      {Reply::trickle(), "update check failed: Timeout was reached: the exchange did not end within 2000 milliseconds",
       check_total_2s()},
      {Reply::moved("/hop/0"),
       "update check failed: Timeout was reached: the exchange did not end within 2000 milliseconds", check_total_2s()},
  };
  for (const auto& c : cases) {
    server_.serve("/download/latest.json", c.reply);
    const std::string endpoint = c.endpoint.empty() ? server_.url("/download/latest.json") : c.endpoint;
    auto found = sync_wait(Updater(endpoint, "key", target_, c.limits).check("0.3.1"));
    ASSERT_FALSE(found) << c.error;
    if (c.error.ends_with("…"))
      EXPECT_TRUE(found.error().text().starts_with(c.error.substr(0, c.error.size() - 3))) << found.error().text();
    else
      EXPECT_EQ(found.error().text(), c.error);

    // Nothing of it stays behind: the next check, with the same limits, finds the update.
    server_.serve("/download/latest.json", Reply::ok(good));
    auto next = sync_wait(updater("key", c.limits).check("0.3.1"));
    ASSERT_TRUE(next && *next) << c.error << ": " << (next ? "no update" : next.error().text());
  }

  // The manifest may take up the whole limit, and may come by redirect.
  server_.serve("/download/latest.json", Reply::ok(good + std::string((1 << 20) - good.size(), ' ')));
  auto largest = sync_wait(updater("key").check("0.3.1"));
  ASSERT_TRUE(largest && *largest) << (largest ? "no update" : largest.error().text());
  server_.serve("/download/latest.json", Reply::moved("/hop/6"));
  auto moved = sync_wait(updater("key").check("0.3.1"));
  ASSERT_TRUE(moved && *moved) << (moved ? "no update" : moved.error().text());

  // A manifest without this platform is no error while it offers nothing newer.
  server_.serve("/download/latest.json",
                Reply::ok(manifest("0.3.1", platform_entry("windows-x86_64", "https://dl.example/k.msi", "d2lu"))));
  auto same = sync_wait(updater("key").check("0.3.1"));
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // Nothing answers, and a plain-http address off this machine is not asked at all.
  const int before = static_cast<int>(server_.requests().size());
  auto refused = sync_wait(Updater("http://127.0.0.1:1/latest.json", "key", target_).check("0.3.1"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("update check failed: ")) << refused.error().text();
  auto plain = sync_wait(Updater("http://updates.example/latest.json", "key", target_).check("0.3.1"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "update check failed: not an https address: \"http://updates.example/latest.json\"");
  EXPECT_EQ(static_cast<int>(server_.requests().size()), before);
}

// --- download and install ------------------------------------------------------------

struct Download {
  Result<void> result;
  std::vector<std::string> events;  // as the page's channel gets them
};

class UpdaterInstall : public UpdaterTest {
 protected:
  static void SetUpTestSuite() {
    trusted_ = new KeyPair();
    other_ = new KeyPair();
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete other_;
  }

  AvailableUpdate update(const std::string& path, std::string signature) const {
    return AvailableUpdate{"0.4.0", "", "", server_.url(path), std::move(signature)};
  }
  Download install(AvailableUpdate u, UpdateLimits limits = {}) const {
    return install(std::move(u), trusted_->configured(), limits);
  }
  Download install(AvailableUpdate u, std::string key, UpdateLimits limits = {}) const {
    Download d;
    d.result = sync_wait(updater(std::move(key), limits).download_and_install(std::move(u), [&d](const UpdateEvent& e) {
      JsonWriter w;
      write_json(w, e);
      d.events.push_back(w.take());
    }));
    return d;
  }

  static KeyPair* trusted_;
  static KeyPair* other_;
};
KeyPair* UpdaterInstall::trusted_ = nullptr;
KeyPair* UpdaterInstall::other_ = nullptr;

TEST_F(UpdaterInstall, AVerifiedFileReplacesTheTargetAndKeepsItsMode) {
  const std::string bytes = new_program();
  struct Case {
    bool legacy;        // signed over the file itself rather than over its hash
    std::string route;  // a path that redirects, or the file's own
  };
  for (const Case& c : {Case{false, "/files/kasmo"}, Case{true, "/files/kasmo"}, Case{false, "/latest/kasmo"}}) {
    make_target(0751);
    server_.serve("/files/kasmo", Reply::ok(bytes));
    server_.serve("/latest/kasmo", Reply::moved("/files/kasmo"));
    auto d = install(update(c.route, trusted_->sign(bytes, c.legacy)));

    ASSERT_TRUE(d.result) << d.result.error().text();
    EXPECT_TRUE(read(target_) == bytes) << "the target is the new file, byte for byte";
    EXPECT_EQ(target_mode(), 0751u);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"kasmo"});

    ASSERT_GE(d.events.size(), 3u);
    EXPECT_EQ(d.events.front(), R"({"event":"Started","data":{"contentLength":700001}})");
    EXPECT_EQ(d.events.back(), R"({"event":"Finished"})");
    std::uint64_t total = 0;
    for (std::size_t i = 1; i + 1 < d.events.size(); ++i) {
      auto e = parse_json(d.events[i]);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->find("event")->as_string(), "Progress");
      total += e->find("data")->find("chunkLength")->as_u64();
    }
    EXPECT_EQ(total, bytes.size());
  }
}

TEST_F(UpdaterInstall, ARefusedOrBrokenDownloadLeavesTheTargetAsItWas) {
  const std::string bytes = new_program();
  std::string tampered = bytes;
  tampered[123456] ^= 0x20;
  const std::string good = trusted_->sign(bytes);

  // The signature file with one line replaced.
  auto with_line = [&](std::size_t index, const std::function<std::string(const std::string&)>& change) {
    std::istringstream in(unbase64(good));
    std::string out, line;
    for (std::size_t i = 0; std::getline(in, line); ++i) out += (i == index ? change(line) : line) + "\n";
    return base64(out);
  };
  auto with_algorithm = [&](std::string algorithm) {
    return with_line(1, [&](const std::string& line) { return base64(algorithm + unbase64(line).substr(2)); });
  };

  // A ceiling above this file's size, and a short stall.
  UpdateLimits limits = stalling_after_1s();
  limits.download_bytes = 1 << 20;
  testing::SilentServer silent;
  auto gate = std::make_shared<Gate>();

  struct Case {
    std::string name;
    Reply reply;
    std::string signature;
    std::string error;             // the whole text, or its beginning when it ends with "…"
    bool refused_at_head = false;  // not a byte of the body taken
    std::string url = {};          // when not the update server's
  };
  const Case cases[] = {
      {"tampered", Reply::ok(tampered), good, "update refused: the file does not match its signature"},
      {"signed as the other form", Reply::ok(bytes), with_algorithm("Ed"),
       "update refused: the file does not match its signature"},
      {"other key", Reply::ok(bytes), other_->sign(bytes),
       fmt::format("update refused: the update is signed with another key (key id {}, trusted key id {})", other_->id(),
                   trusted_->id())},
      {"trusted comment changed", Reply::ok(bytes),
       with_line(2, [](const std::string& line) { return line + " (edited)"; }),
       "update refused: the signature's trusted comment does not verify"},
      {"unknown algorithm", Reply::ok(bytes), with_algorithm("EX"),
       "update refused: invalid signature: unsupported algorithm"},
      {"not base64", Reply::ok(bytes), good.substr(1), "update refused: invalid signature: not base64"},
      {"a line not base64", Reply::ok(bytes), with_line(3, [](const std::string& line) { return "*" + line; }),
       "update refused: invalid signature: not base64"},
      {"not a signature file", Reply::ok(bytes), base64("hello\n"),
       "update refused: invalid signature: not a minisign signature"},
      {"announces more than it sends", Reply::announcing(bytes, bytes.size() + 1000), good,
       "update download failed: …"},
      {"chunked and broken off", Reply::broken_chunked(bytes), good, "update download failed: …"},
      {"not found", Reply::with_status(404, "gone"), good,
       "update download failed: the server answered with status 404", true},
      {"redirected off this machine", Reply::moved("http://updates.example/kasmo"), good,
       "update download failed: redirect refused: not an https address: \"http://updates.example/kasmo\"", true},
      {"announces more than the ceiling", Reply::endless((1 << 20) + 1), good,
       "update download failed: the file is larger than 1048576 bytes", true},
      {"sends without end", Reply::endless(), good, "update download failed: the file is larger than 1048576 bytes"},
      {"never answers",
       {},
       good,
       "update download failed: Timeout was reached: Operation too slow. …",
       true,
       silent.base_url() + "/kasmo"},
      {"stops half-way", Reply::held(bytes, bytes.size() / 2, gate), good,
       "update download failed: Timeout was reached: Operation too slow. …"},
      {"trickles", Reply::trickled(bytes, gate), good,
       "update download failed: Timeout was reached: Operation too slow. Less than 1024 bytes/sec transferred …"},
  };
  for (const auto& c : cases) {
    make_target(0755);
    server_.serve("/files/kasmo", c.reply);
    AvailableUpdate u = update("/files/kasmo", c.signature);
    if (!c.url.empty()) u.url = c.url;
    auto pending = std::async(std::launch::async, [&] { return install(u, limits); });
    // A download that no limit ends would wait for ever: the hosts let go after a while.
    if (pending.wait_for(60s) != std::future_status::ready) {
      silent.close();
      gate->open();
    }
    auto d = pending.get();

    ASSERT_FALSE(d.result) << c.name;
    if (c.error.ends_with("…"))
      EXPECT_TRUE(d.result.error().text().starts_with(c.error.substr(0, c.error.size() - 3)))
          << c.name << ": " << d.result.error().text();
    else
      EXPECT_EQ(d.result.error().text(), c.error) << c.name;
    EXPECT_EQ(read(target_), "#!/bin/sh\necho 0.3.1\n") << c.name;
    EXPECT_EQ(target_mode(), 0755u) << c.name;
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"kasmo"}) << c.name << ": no temporary file is left";
    std::uint64_t written = 0;
    for (const auto& event : d.events)
      if (auto e = parse_json(event); e && e->find("event")->as_string() == "Progress")
        written += e->find("data")->find("chunkLength")->as_u64();
    EXPECT_LE(written, limits.download_bytes) << c.name;
    if (c.refused_at_head) {
      EXPECT_TRUE(d.events.empty()) << c.name << ": " << d.events.front();
    }

    // And the next update, with the same limits, goes through.
    server_.serve("/files/kasmo", Reply::ok(bytes));
    auto next = install(update("/files/kasmo", good), limits);
    ASSERT_TRUE(next.result) << c.name << ": " << next.result.error().text();
    EXPECT_TRUE(read(target_) == bytes) << c.name;
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"kasmo"}) << c.name;
  }
  gate->open();
}

// The least rate holds over the whole window: a burst now and then, fast
// enough for a moment, does not hold a download that is slower on the whole,
// and one that keeps the rate in bursts with nothing in between is never cut.
// On a shorter scale than the updater's own: a window of 12 seconds.
TEST_F(UpdaterInstall, ADownloadIsHeldToItsRateOverTheWholeWindowHoweverItsBytesCome) {
  UpdateLimits limits;
  limits.download_stall = 12s;
  ASSERT_EQ(limits.download_rate, 1024u);
  auto gate = std::make_shared<Gate>();
  make_target(0755);
  // 8 KiB every 10 s: well above the rate for the few seconds after each
  // burst, four fifths of it on the whole.
  server_.serve("/files/slow", Reply::bursts(8192, 10s, gate, {}, std::size_t{10} << 20));
  // 6244 bytes every 5 s: any 12 s see at least two bursts, just above the
  // 12288 bytes the window asks; five of them make the file.
  std::string kept_bytes = new_program().substr(0, 5 * 6244);
  server_.serve("/files/kept", Reply::bursts(6244, 5s, gate, kept_bytes));
  const fs::path kept_target = dir_.path() / "kept" / "kasmo";
  fs::create_directories(kept_target.parent_path());
  write(kept_target, "#!/bin/sh\necho 0.3.1\n");

  // Signed first: the signing tool works in one folder and cannot sign two at once.
  const std::string slow_signature = trusted_->sign("x"), kept_signature = trusted_->sign(kept_bytes);
  auto slow = std::async(std::launch::async, [&] { return install(update("/files/slow", slow_signature), limits); });
  auto kept = std::async(std::launch::async, [&] {
    return sync_wait(Updater(server_.url("/download/latest.json"), trusted_->configured(), kept_target, limits)
                         .download_and_install(update("/files/kept", kept_signature), nullptr));
  });
  // Neither may wait for ever: the hosts break off after a while.
  if (slow.wait_for(60s) != std::future_status::ready || kept.wait_for(60s) != std::future_status::ready) gate->open();
  auto cut = slow.get();
  auto installed = kept.get();
  gate->open();

  ASSERT_FALSE(cut.result);
  EXPECT_EQ(cut.result.error().text(),
            "update download failed: Timeout was reached: Operation too slow. Less than 1024 bytes/sec transferred the "
            "last 12 seconds");
  EXPECT_EQ(read(target_), "#!/bin/sh\necho 0.3.1\n");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"kasmo"});
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_TRUE(read(kept_target) == kept_bytes);
}

// The same at the updater's own limits (1 KiB/s over 60 s): 8 KiB every 50 s of
// a 10 MiB file ends with the error well within two minutes.
TEST_F(UpdaterInstall, ABurstyHostIsCutWithinTwoMinutesAtTheUpdatersLimits) {
  auto gate = std::make_shared<Gate>();
  make_target(0755);
  server_.serve("/files/kasmo", Reply::bursts(8192, 50s, gate, {}, std::size_t{10} << 20));
  auto pending = std::async(std::launch::async, [&] { return install(update("/files/kasmo", trusted_->sign("x"))); });
  const bool ended = pending.wait_for(110s) == std::future_status::ready;
  gate->open();
  auto d = pending.get();

  ASSERT_TRUE(ended) << "the download still ran after 110 s";
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().text(),
            "update download failed: Timeout was reached: Operation too slow. Less than 1024 bytes/sec transferred the "
            "last 60 seconds");
  ASSERT_FALSE(d.events.empty());
  EXPECT_EQ(d.events.front(), R"({"event":"Started","data":{"contentLength":10485760}})");
  EXPECT_EQ(read(target_), "#!/bin/sh\necho 0.3.1\n");
  EXPECT_EQ(target_mode(), 0755u);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"kasmo"});
}

TEST(UpdateAddresses, PlainHttpOnlyToLoopbackAndOnlyInAnUpdateThatBeganThere) {
  struct Case {
    const char* address;
    const char* first;  // where the update began
    bool taken;
  };
  const Case cases[] = {
      {"https://dl.example/k", "https://updates.example/latest.json", true},
      {"https://127.0.0.1:9/k", "https://updates.example/latest.json", true},
      {"http://127.0.0.1:9/k", "http://127.0.0.1:8/latest.json", true},
      {"http://localhost:9/k", "http://[::1]:8/latest.json", true},
      {"http://[::1]:9/k", "https://localhost/latest.json", true},
      // A remote host cannot send the program to a service of this machine.
      {"http://127.0.0.1:9/k", "https://updates.example/latest.json", false},
      {"http://localhost/k", "https://updates.example/latest.json", false},
      {"http://[::1]/k", "https://updates.example/latest.json", false},
      {"http://dl.example/k", "http://127.0.0.1:8/latest.json", false},
      {"ftp://127.0.0.1/k", "http://127.0.0.1:8/latest.json", false},
  };
  for (const auto& c : cases) {
    auto r = check_update_address(c.address, c.first);
    EXPECT_EQ(r.has_value(), c.taken) << c.address << " in an update that began at " << c.first;
    if (!r) {
      EXPECT_EQ(r.error().text(), fmt::format("not an https address: \"{}\"", c.address));
    }
  }
}

TEST_F(UpdaterInstall, AnUpdateFromARemoteHostIsNeverFetchedFromThisMachineOverPlainHttp) {
  make_target(0755);
  const std::string bytes = new_program();
  server_.serve("/files/kasmo", Reply::ok(bytes));
  // What a manifest from an https host could name.
  const AvailableUpdate u = update("/files/kasmo", trusted_->sign(bytes));
  auto d = sync_wait(
      Updater("https://updates.example/latest.json", trusted_->configured(), target_).download_and_install(u, nullptr));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "update download failed: not an https address: \"" + u.url + "\"");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(read(target_), "#!/bin/sh\necho 0.3.1\n");

  // The same file in an update that began on this machine.
  ASSERT_TRUE(install(u).result);
  EXPECT_TRUE(read(target_) == bytes);
}

TEST_F(UpdaterInstall, TheConfiguredKeyMustBeAMinisignPublicKey) {
  const std::string bytes = new_program();
  make_target();
  server_.serve("/files/kasmo", Reply::ok(bytes));
  const std::string pub = read(trusted_->dir.path() / "pub");
  const std::string key_line = pub.substr(pub.find('\n') + 1);
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!", "update refused: invalid public key: not base64"},
      {base64(key_line), "update refused: invalid public key: not a minisign public key"},
      {base64("untrusted comment: k\n" + base64("Ed" + unbase64(key_line.substr(0, 56)).substr(2, 30)) + "\n"),
       "update refused: invalid public key: wrong length"},
  };
  for (const auto& [key, error] : cases) {
    auto result = sync_wait(Updater(server_.url("/download/latest.json"), key, target_)
                                .download_and_install(update("/files/kasmo", trusted_->sign(bytes)), nullptr));
    ASSERT_FALSE(result) << error;
    EXPECT_EQ(result.error().text(), error);
    EXPECT_EQ(read(target_), "#!/bin/sh\necho 0.3.1\n");
  }
}

// Takes away root's right to write anywhere, for the scope: the effective
// user becomes "nobody" for every thread of the process.
class ScopedUnprivileged {
 public:
  ScopedUnprivileged() : was_root_(::geteuid() == 0) {
    if (was_root_) {
      EXPECT_EQ(::seteuid(65534), 0);
    }
  }
  ~ScopedUnprivileged() {
    if (was_root_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }

 private:
  bool was_root_;
};

TEST_F(UpdaterInstall, AReadOnlyFolderIsRefusedBeforeAnythingIsDownloaded) {
  const std::string bytes = new_program();
  make_target(0755);
  server_.serve("/files/kasmo", Reply::ok(bytes));
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(target_.parent_path().c_str(), 0555);
  const auto signature = trusted_->sign(bytes);
  const auto key = trusted_->configured();
  const auto before = server_.requests().size();
  Download d;
  {
    ScopedUnprivileged nobody;
    d = install(update("/files/kasmo", signature), key);
  }
  ::chmod(target_.parent_path().c_str(), 0755);

  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().text(),
            "update install failed: cannot write in " + target_.parent_path().string() + ": Permission denied");
  EXPECT_EQ(read(target_), "#!/bin/sh\necho 0.3.1\n");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"kasmo"});
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_TRUE(d.events.empty());
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(UpdaterInstall, TheNextUpdateRemovesStagedFilesLeftBehindButNotOneStillWritten) {
  const std::string bytes = new_program();
  std::string later = bytes;
  later[0] ^= 1;
  const std::string bytes_signature = trusted_->sign(bytes);
  const std::string later_signature = trusted_->sign(later);
  make_target();
  const fs::path bin = target_.parent_path();

  // A download still being written: half of its file in, the rest held back.
  auto gate = std::make_shared<Gate>();
  server_.serve("/files/later", Reply::held(later, later.size() / 2, gate));
  auto running = std::async(std::launch::async, [&] { return install(update("/files/later", later_signature)); });
  std::string written;
  for (int i = 0; i < 2000 && written.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    for (const auto& e : fs::directory_iterator(bin))
      if (e.path().filename() != "kasmo" && e.file_size() > 0) written = e.path().filename();
  }
  ASSERT_FALSE(written.empty()) << "the running download wrote nothing";

  // What downloads that were killed leave: their files under the staged name, unlocked.
  for (const char* name : {".kasmo.update-Ab12Cd", ".kasmo.update-000000"}) write(bin / name, "half a program");
  // Names that only look alike, a link and a folder: none is touched.
  write(dir_.path() / "elsewhere", "not ours");
  std::vector<std::string> others = {".kasmo.update-Ab12C", ".kasmo.update-Ab12Cde", ".kasmo.update-Ab.2Cd",
                                     ".other.update-Ab12Cd", "kasmo.update-Ab12Cd"};
  for (const auto& name : others) write(bin / name, "someone else's");
  fs::create_symlink(dir_.path() / "elsewhere", bin / ".kasmo.update-Link00");
  fs::create_directory(bin / ".kasmo.update-Dir000");
  write(bin / ".kasmo.update-Dir000" / "inside", "kept");
  others.insert(others.end(), {".kasmo.update-Link00", ".kasmo.update-Dir000", "kasmo"});

  server_.serve("/files/kasmo", Reply::ok(bytes));
  auto d = install(update("/files/kasmo", bytes_signature));
  ASSERT_TRUE(d.result) << d.result.error().text();
  EXPECT_TRUE(read(target_) == bytes);
  std::vector<std::string> expected = others;
  expected.push_back(written);
  EXPECT_EQ(sorted(folder_entries()), sorted(expected));
  EXPECT_EQ(read(dir_.path() / "elsewhere"), "not ours");
  EXPECT_EQ(read(bin / ".kasmo.update-Dir000" / "inside"), "kept");

  // The running download's file was left alone: it ends and installs.
  gate->open();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  auto first = running.get();
  ASSERT_TRUE(first.result) << first.result.error().text();
  EXPECT_TRUE(read(target_) == later);
  EXPECT_EQ(sorted(folder_entries()), sorted(others));
}

// --- the page's commands ---------------------------------------------------------

TEST_F(UpdaterTest, ThePagesCheckAndInstallReachTheUpdaterWithProgressOnItsChannel) {
  KeyPair key;
  make_target();
  const std::string program = new_program();
  server_.serve("/files/kasmo", Reply::ok(program));
  server_.serve("/download/latest.json",
                Reply::ok(manifest("0.4.0", platform_entry(std::string(kUpdatePlatform), server_.url("/files/kasmo"),
                                                           key.sign(program)))));
  const AppContext context = build_app_context(EmbeddedAssets{});
  testing::HeadlessApp app;
  app.set_context(&context);
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<UpdaterPlugin>(
      UpdaterSettings{server_.url("/download/latest.json"), key.configured(), target_}));
  ASSERT_TRUE(plugins[0]->setup(app));
  CommandHandler none;
  PageCallRouter router(app, context, plugins, none);
  auto call = [&](const std::string& cmd, const std::string& args) {
    std::promise<std::pair<bool, std::string>> answer;
    auto future = answer.get_future();
    router.handle("main", kAppOrigin, fmt::format(R"({{"cmd":"{}","args":{}}})", cmd, args),
                  Responder([&](bool ok, std::string json) {
                    answer.set_value({ok, std::move(json)});
                  }));
    return future.get();
  };

  auto found = call("plugin:updater|check", "{}");
  ASSERT_TRUE(found.first) << found.second;
  EXPECT_EQ(
      found.second,
      R"({"rid":1,"currentVersion":"0.3.1","version":"0.4.0","date":"2026-12-01T10:00:00Z","body":"Daha hızlı yükleme"})");
  EXPECT_EQ(call("plugin:updater|download_and_install", R"({"rid":9,"onEvent":5})"),
            std::pair(false, to_json_text("plugin:updater|download_and_install: no such update (check first)")));
  auto installed = call("plugin:updater|download_and_install", R"({"rid":1,"onEvent":77})");
  EXPECT_EQ(installed, std::pair(true, std::string("null")));
  EXPECT_TRUE(read(target_) == program);

  std::vector<std::string> messages;
  std::uint64_t received = 0;
  for (const auto& e : app.events()) {
    ASSERT_EQ(e.name, "channel:77");
    auto message = *parse_json(e.payload);
    messages.push_back(message.find("event")->as_string());
    if (messages.back() == "Progress") received += message.find("data")->find("chunkLength")->as_u64();
  }
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), "Started");
  EXPECT_EQ(messages.back(), "Finished");
  EXPECT_EQ(received, program.size());
}

}  // namespace
}  // namespace kasmo
