/*
 * Runs queued closures on detached worker threads that share one State through a shared_ptr, so
 * the workers can outlive the pool object. spawn queues a task under the mutex and either starts a
 * new worker or wakes a waiting one. Each worker takes tasks from the front, runs them with the
 * lock released, and ends after keep_alive passes with no work, or on shutdown once the queue is
 * empty. The destructor only raises the flag and wakes every worker; it joins none, and queued
 * tasks still run.
 */
#include "core/task_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kasmo {

struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 0;
  std::chrono::milliseconds keep_alive{};
  bool shutting_down = false;
};

namespace {

// Takes its own copy of the shared_ptr, so State stays alive until the last worker returns.
void worker(std::shared_ptr<TaskPool::State> s) {
  std::unique_lock lock(s->mutex);
  while (true) {
    ++s->idle;
    // Returns false only when keep_alive ran out with the queue still empty and no shutdown.
    bool got = s->wake.wait_for(lock, s->keep_alive, [&] { return !s->queue.empty() || s->shutting_down; });
    --s->idle;
    // On shutdown the worker keeps draining the queue and ends only once the queue is empty.
    if (!got || s->queue.empty()) {
      --s->threads;
      return;
    }
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[task] %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[task] unknown failure\n");
    }
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
}

}  // namespace

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds keep_alive) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
  state_->keep_alive = keep_alive;
}

TaskPool::~TaskPool() {
  std::lock_guard lock(state_->mutex);
  state_->shutting_down = true;
  state_->wake.notify_all();
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  // Waiting tasks beyond the idle threads each get a thread of their own.
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    ++state_->threads;
    // The thread count is raised before the thread starts, so a second spawn right after sees it
    // and respects max_threads.
    std::thread(worker, state_).detach();
  } else {
    state_->wake.notify_one();
  }
}

TaskPool& async_runtime() {
  // Lives for the whole process: a worker per core, at least four.
  static TaskPool* pool = new TaskPool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

TaskPool& blocking_pool() {
  // Header defaults apply: up to 512 threads, each ending after 10 seconds idle.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

}  // namespace kasmo
