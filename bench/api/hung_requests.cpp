// What requests that never get an answer cost the other commands: the command
// harness (kasmo-invoke) is pointed at a loopback server that takes every
// connection and never answers; the answer times of `recording_status`,
// `stop_recording` and `app_version` are measured before and after N such
// requests, together with the harness's threads and memory.
//
//   hung_requests_bench KASMO_INVOKE [N] [ROUNDS]
//
// Targets: the fast commands answer as quickly as without hung requests
// (median ratio <= 1.5), the thread count does not grow with N, and each hung
// request costs at most 64 KiB.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "platform/framework.hpp"
#include "support/silent_server.hpp"
#include "support/temp_dir.hpp"

using namespace kasmo;
using Clock = std::chrono::steady_clock;

namespace {

// The harness as a child process, spoken to in JSON lines.
class Harness {
 public:
  Harness(const std::string& program, const std::string& api, const std::filesystem::path& home) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(2);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("KASMO_API", api.c_str(), 1);
      ::setenv("no_proxy", "127.0.0.1", 1);
      for (const char* dir : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        ::setenv(dir, (home / dir).c_str(), 1);
      ::execl(program.c_str(), program.c_str(), "--token", "bench-token", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = out[0];
    reader_ = std::thread([this] { read_answers(); });
  }
  ~Harness() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(to_);
    reader_.join();
    ::close(from_);
  }

  pid_t pid() const { return pid_; }

  void send(const std::string& cmd, std::uint64_t id, bool wait) {
    std::fprintf(to_, "{\"cmd\":\"%s\",\"args\":{\"lang\":\"tr\"},\"id\":%llu,\"wait\":%s}\n", cmd.c_str(),
                 static_cast<unsigned long long>(id), wait ? "true" : "false");
    std::fflush(to_);
  }

  // Sends one command and gives the time until its answer came.
  double round_trip_ms(const std::string& cmd) {
    const std::uint64_t id = next_id_++;
    const auto start = Clock::now();
    send(cmd, id, false);
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return answers_.count(id) != 0; });
    return std::chrono::duration<double, std::milli>(answers_[id] - start).count();
  }

  std::uint64_t next_id() { return next_id_++; }
  // How many of the ids from `first` on were answered.
  std::size_t answered_from(std::uint64_t first) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::distance(answers_.lower_bound(first), answers_.end()));
  }

 private:
  void read_answers() {
    std::string buffer;
    char chunk[65536];
    while (true) {
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        auto line = parse_json(std::string_view(buffer).substr(0, end));
        buffer.erase(0, end + 1);
        if (!line) continue;
        if (const Json* id = line->find("id"); id && id->is_number()) {
          std::lock_guard lock(mutex_);
          answers_[static_cast<std::uint64_t>(id->to_f64())] = Clock::now();
          answered_.notify_all();
        }
      }
    }
  }

  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  int from_ = -1;
  std::thread reader_;
  std::uint64_t next_id_ = 1;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::uint64_t, Clock::time_point> answers_;
};

// A field of /proc/PID/status, in its own unit (kB for memory).
long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

struct Latency {
  double median;
  double p95;
};

Latency measure(Harness& h, const std::string& cmd, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) ms.push_back(h.round_trip_ms(cmd));
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s KASMO_INVOKE [N] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::size_t hung = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
  raise_open_file_limit();
  ::signal(SIGPIPE, SIG_IGN);

  testing::SilentServer silent;
  testing::TempDir home;
  Harness h(argv[1], silent.base_url(), home.path());
  const std::vector<std::string> fast = {"recording_status", "stop_recording", "app_version"};

  // Warm up: the pools have their threads, the libraries are loaded.
  for (const auto& cmd : fast) measure(h, cmd, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::map<std::string, Latency> before;
  for (const auto& cmd : fast) before[cmd] = measure(h, cmd, rounds);
  const long threads_before = proc_status(h.pid(), "Threads");

  // The hung requests in two steps: what a hung request costs is what the
  // second step adds, past the costs of the first request of all.
  const std::uint64_t first_hung = h.next_id();
  auto hang = [&](std::size_t until) {
    for (std::size_t i = silent.accepted(); i < until; ++i) h.send("list_meetings", h.next_id(), false);
    if (!silent.wait_accepted(until, std::chrono::seconds(120))) {
      std::fprintf(stderr, "only %zu of %zu requests reached the server\n", silent.accepted(), until);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return std::pair(proc_status(h.pid(), "Threads"), proc_status(h.pid(), "VmRSS"));
  };
  const auto [threads_quarter, rss_quarter] = hang(hung / 4);
  const auto [threads_all, rss_all] = hang(hung);
  std::map<std::string, Latency> after;
  for (const auto& cmd : fast) after[cmd] = measure(h, cmd, rounds);
  const std::size_t hung_answered = h.answered_from(first_hung) - fast.size() * static_cast<std::size_t>(rounds);

  std::printf("hung requests: %zu, all connected to the silent server; answered meanwhile: %zu\n", hung, hung_answered);
  std::printf("%-18s %22s %22s %8s\n", "command", "before median/p95 ms", "after median/p95 ms", "ratio");
  bool ok = true;
  for (const auto& cmd : fast) {
    const double ratio = after[cmd].median / before[cmd].median;
    ok &= ratio <= 1.5;
    std::printf("%-18s %10.3f / %-9.3f %10.3f / %-9.3f %8.2f\n", cmd.c_str(), before[cmd].median, before[cmd].p95,
                after[cmd].median, after[cmd].p95, ratio);
  }
  const double kib_per_request = static_cast<double>(rss_all - rss_quarter) / static_cast<double>(hung - hung / 4);
  std::printf("threads: %ld before, %ld with %zu hung requests, %ld with %zu\n", threads_before, threads_quarter,
              hung / 4, threads_all, hung);
  std::printf("resident memory: %ld KiB with %zu hung requests, %ld KiB with %zu: %.1f KiB per hung request\n",
              rss_quarter, hung / 4, rss_all, hung, kib_per_request);
  ok &= threads_all <= threads_quarter && kib_per_request <= 64.0 && hung_answered == 0;
  std::printf("targets (ratio <= 1.5, threads flat, <= 64 KiB per hung request): %s\n", ok ? "met" : "NOT MET");
  return ok ? 0 : 1;
}
