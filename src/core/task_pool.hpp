#pragma once
// Task pools: the async runtime whose few worker threads run the async
// commands' coroutines (core/task.hpp), and the blocking pool for recording
// start/stop and file work.
//
// A pool reuses idle threads and starts a new one whenever none is idle, up to
// its limit; idle threads end after a keep-alive period. The async runtime's
// limit is small because nothing waits on its threads: a waiting command holds
// no thread. The blocking pool's limit is large because its tasks do block:
// a slow device or disk holds only its own thread and delays no other task.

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
