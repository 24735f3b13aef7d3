// Upload throughput and memory: `upload_recording` against the curl tool,
// both sending the same file to the same loopback server in the same run.
//
//   upload_bench [SIZE_MB] [RUNS] [CURL]
//
// Prints the median throughput of each, their ratio, and the peak memory that
// the upload adds to this process for the full size and for a tenth of it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/credential_store.hpp"
#include "platform/linux/xdg_paths.hpp"
#include "support/call.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"

using namespace kasmo;

namespace {

// Reads each request's body into one reusable buffer and answers 201 with JSON.
class SinkServer {
 public:
  // Binds to the loopback address with the zeroed port, so the kernel picks a free port; a failed
  // bind or listen aborts, and the thread starts only after fd_ and port_ are set.
  SinkServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname reports the port the kernel chose, which clients then use through port().
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // shutdown makes the blocked accept4 in loop() fail so the thread can return; the socket is
  // closed only after join, so the thread never uses a closed descriptor.
  ~SinkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // last_ and last_seconds_ are stored before the reply is sent, so a client that has its answer
  // reads the values of its own request.
  std::uint64_t last_body_bytes() const { return last_; }
  // Seconds from the accepted connection to the last byte of the body.
  double last_transfer_seconds() const { return last_seconds_; }

 private:
  // Serves one connection at a time and reuses a single 1 MiB buffer for every recv, so the
  // server's memory does not grow with the body size.
  void loop() {
    std::vector<char> buf(1 << 20);
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const auto start = std::chrono::steady_clock::now();
      std::string head;
      std::size_t end = std::string::npos;
      std::uint64_t got = 0;
      // Reads until the blank line that ends the header; body bytes that arrive in the same recv
      // stay in head and are counted at the line that sets got.
      while (end == std::string::npos) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        head.append(buf.data(), static_cast<std::size_t>(n));
        end = head.find("\r\n\r\n");
      }
      // A peer that closes before a full header gets no reply, and last_ keeps its previous value.
      if (end == std::string::npos) {
        ::close(c);
        continue;
      }
      std::uint64_t length = 0;
      // The header is lowercased so Content-Length matches in any case; 17 is the length of
      // "\r\ncontent-length:". Without that header, length stays 0 and only the bytes that came
      // with the header count.
      std::string lower = head.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
        length = std::strtoull(lower.c_str() + p + 17, nullptr, 10);
      // Example: a first read of 1000 bytes with the header ending at 200 gives 1000 - 200 - 4 =
      // 796 body bytes already received.
      got = head.size() - end - 4;
      while (got < length) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      // Measures from accept to the last body byte, so the reply and the client's own setup before
      // connecting are not included.
      last_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      last_ = got;
      std::string body = fmt::format(R"({{"id":"m-bench","bytes":{}}})", got);
      std::string reply = fmt::format(
          "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          body.size(), body);
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the server thread writes these and the main thread reads them.
  std::atomic<std::uint64_t> last_{0};
  std::atomic<double> last_seconds_{0};
  std::thread thread_;
};

// An application handle that counts the progress events and keeps none, as
// the desktop's does once they are delivered.
class BenchApp final : public AppHandle {
 public:
  // Only counts events; run_on_main_thread runs fn at once on the calling thread.
  void emit(std::string_view, std::string) override { ++events; }
  void run_on_main_thread(std::function<void()> fn) override { fn(); }
  const PathResolver& path() const override { return paths_; }
  std::atomic<std::uint64_t> events{0};

 private:
  XdgPathResolver paths_;
};

// field includes the colon, and strtol skips the spaces after it; returns -1 when the field is
// absent.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// Sets the peak resident size back to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes a 1 MiB pattern block repeatedly, with a partial block last: 2,500,000 bytes are written
// as 1048576 + 1048576 + 402848.
void make_file(const std::filesystem::path& path, std::uint64_t bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
  for (std::uint64_t left = bytes; left > 0;) {
    auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

struct Sample {
  double seconds;         // the whole command, as the page waits for it
  double server_seconds;  // the transfer, as the server sees it
  long peak_growth_kib;
};

// Peak growth is VmHWM after the command minus VmRSS before it, with the peak reset in between, so
// only memory the upload itself adds is counted.
Sample ours(BenchApp& app, const std::filesystem::path& src, const std::filesystem::path& file, std::uint64_t bytes,
            SinkServer& server) {
  // The upload deletes the file it sent: send a fresh copy each time.
  std::filesystem::copy_file(src, file, std::filesystem::copy_options::overwrite_existing);
  std::string args =
      fmt::format(R"({{"path":"{}","title":"bench","kind":"general","seconds":6553.6,"participants":[],"lang":"tr"}})",
                  file.string());
  const long before = status_kib("VmRSS:");
  reset_peak();
  auto t0 = std::chrono::steady_clock::now();
  auto a = testing::call_command(app, "upload_recording", args);
  auto t1 = std::chrono::steady_clock::now();
  const long peak = status_kib("VmHWM:");
  // Comparing the server's count with the file size turns a short upload into a failed run rather
  // than a too-fast sample.
  if (!a.ok || server.last_body_bytes() != bytes) {
    std::fprintf(stderr, "upload failed: %s\n", a.json.c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(t1 - t0).count(), server.last_transfer_seconds(), peak - before};
}

// curl's own time_total and the transfer as the server saw it.
std::pair<double, double> with_curl(const std::string& curl, const std::filesystem::path& file, std::uint64_t bytes,
                                    SinkServer& server) {
  // -T streams the file as the body, the empty Expect header stops curl from waiting for a 100
  // Continue, and -w prints only time_total because the response body goes to /dev/null.
  std::string cmd = fmt::format(
      "'{}' -sS -o /dev/null -w '%{{time_total}}' -X POST -T '{}' -H 'Content-Type: audio/wav' -H 'Expect:' "
      "-H 'Authorization: Bearer bench' 'http://127.0.0.1:{}/api/v1/meetings?title=bench'",
      curl, file.string(), server.port());
  FILE* p = ::popen(cmd.c_str(), "r");
  char out[64] = {};
  // Reads at most 63 bytes so the terminating zero always fits.
  std::size_t n = std::fread(out, 1, sizeof out - 1, p);
  out[n] = '\0';
  // A non-zero pclose status covers both a curl error exit and a failed launch.
  if (::pclose(p) != 0 || server.last_body_bytes() != bytes) {
    std::fprintf(stderr, "curl upload failed\n");
    std::exit(1);
  }
  return {std::strtod(out, nullptr), server.last_transfer_seconds()};
}

// Takes a copy so the caller's order stays; for an even size it takes the upper middle value, e.g.
// index 2 of 4, and it expects at least one element.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // SIZE_MB counts decimal megabytes: the default 200 gives 200,000,000 bytes.
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string curl = argc > 3 ? argv[3] : "curl";
  const std::uint64_t bytes = mb * 1000 * 1000;

  testing::ScopedXdgHome home;
  SinkServer server;
  ::setenv("KASMO_API", fmt::format("http://127.0.0.1:{}", server.port()).c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  BenchApp app;
  app.manage<CredentialStore>(std::make_shared<testing::MemoryCredentialStore>("bench"));

  const auto recordings = home.root() / "data" / "io.kasmo.desktop" / "recordings";
  const auto source = home.root() / "source.wav";
  const auto small_source = home.root() / "small.wav";
  make_file(source, bytes);
  make_file(small_source, bytes / 10);
  std::filesystem::create_directories(recordings);
  const auto file = recordings / "kasmo-20260305-140709.wav";

  // Warm the page cache and both clients once.
  (void)ours(app, source, file, bytes, server);
  (void)with_curl(curl, source, bytes, server);

  (void)ours(app, small_source, file, bytes / 10, server);

  std::vector<double> ours_total, ours_server, curl_total, curl_server;
  std::vector<double> peak_full, peak_small;
  // Each run alternates full-size ours, full-size curl and a tenth-size ours, so both clients meet
  // the same cache and machine state.
  for (int i = 0; i < runs; ++i) {
    auto s = ours(app, source, file, bytes, server);
    ours_total.push_back(s.seconds);
    ours_server.push_back(s.server_seconds);
    peak_full.push_back(static_cast<double>(s.peak_growth_kib));
    auto [total, seen] = with_curl(curl, source, bytes, server);
    curl_total.push_back(total);
    curl_server.push_back(seen);
    peak_small.push_back(static_cast<double>(ours(app, small_source, file, bytes / 10, server).peak_growth_kib));
  }

  // Decimal MB per second from the full size, so it applies only to full-size medians: 200,000,000
  // bytes in 0.5 s gives 400 MB/s.
  auto rate = [&](double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; };
  const double ours_rate = rate(median(ours_server)), curl_rate = rate(median(curl_server));
  std::printf("file: %llu MB, %d runs each, alternating; medians\n", static_cast<unsigned long long>(mb), runs);
  std::printf("transfer as the server sees it (accept to last body byte):\n");
  std::printf("  upload_recording %8.1f MB/s\n  curl -T          %8.1f MB/s\n  ratio            %8.1f %%\n", ours_rate,
              curl_rate, 100.0 * ours_rate / curl_rate);
  std::printf("end to end: upload_recording command %.3f s (with the deletion of the file); curl time_total %.3f s\n",
              median(ours_total), median(curl_total));
  // Largest sample; like median, it needs RUNS of at least 1.
  auto most = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("peak resident memory added by one upload (median / most):\n");
  std::printf("  %4llu MB file: %6.0f / %6.0f KiB\n", static_cast<unsigned long long>(mb), median(peak_full),
              most(peak_full));
  std::printf("  %4llu MB file: %6.0f / %6.0f KiB\n", static_cast<unsigned long long>(mb / 10), median(peak_small),
              most(peak_small));
  // _Exit does not flush stdio buffers, so the output is flushed first.
  std::fflush(stdout);
  // _Exit runs no destructors: neither SinkServer's shutdown and join nor ScopedXdgHome's runs.
  std::_Exit(0);
}
