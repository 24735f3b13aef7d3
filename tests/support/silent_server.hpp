#pragma once
// A server on 127.0.0.1 that takes every connection and never answers: the
// peer of requests that hang. Its connections stay open until it is closed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kasmo::testing {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::size_t accepted() const { return accepted_.load(); }
  // Waits until `count` connections were taken.
  bool wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const;
  // Closes every connection taken so far (the requests then fail) and stops.
  void close();

 private:
  void run();

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<int> connections_;
  std::thread thread_;
};

}  // namespace kasmo::testing
