#pragma once
// Task pools: the async runtime that runs async commands and the blocking pool
// for recording start/stop and file work.
//
// A pool reuses idle threads and starts a new one whenever none is idle, so a
// task that never finishes (a request to a server that never answers) holds
// only its own thread and never delays another task. Idle threads end after a
// keep-alive period.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kasmo {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 512, std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide pools.
TaskPool& async_runtime();
TaskPool& blocking_pool();

}  // namespace kasmo
