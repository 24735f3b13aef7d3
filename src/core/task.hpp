#pragma once
// Coroutine tasks of the async runtime.
//
// An async command is a `Task`: it runs on the runtime's worker threads until
// it waits (for an HTTP transfer, for work on the blocking pool, for a lock),
// and then holds no thread at all: whatever ends the wait resumes it on the
// runtime again. So any number of waiting commands cost memory, not threads.
//
// Coroutine parameters live in the coroutine's frame: take them by value, never
// as references to the caller's temporaries. g++ 12 destroys a lambda that
// captures by value twice when the lambda is a temporary of an expression that
// holds `co_await`: there, pass lambdas that capture by reference (the
// coroutine's locals outlive the wait), or name the lambda first.

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/task_pool.hpp"

namespace kasmo {

// A lazily started coroutine that gives one value of type T. Awaiting it runs
// it; when it ends, the awaiting coroutine goes on on the same thread.
template <class T>
class [[nodiscard]] Task {
 public:
  using value_type = T;

  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> continuation = std::noop_coroutine();

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().continuation;
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_value(T v) { value.emplace(std::move(v)); }
    void unhandled_exception() { error = std::current_exception(); }
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  auto operator co_await() && noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> h;
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
        h.promise().continuation = caller;
        return h;
      }
      T await_resume() {
        auto& p = h.promise();
        if (p.error) std::rethrow_exception(p.error);
        return std::move(*p.value);
      }
    };
    return Awaiter{h_};
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

template <class T>
inline constexpr bool is_task_v = false;
template <class T>
inline constexpr bool is_task_v<Task<T>> = true;

namespace detail {

// A coroutine that nobody awaits: it starts at once and frees itself at its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <class T, class Done, class Failed>
Detached run_detached(Task<T> task, Done done, Failed failed) {
  std::exception_ptr error;
  try {
    done(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) failed(error);
}

}  // namespace detail

// Starts `task` on the calling thread. `done` receives its value, or `failed`
// the exception it ended with, on whichever thread it ends.
template <class T, class Done, class Failed>
void start_detached(Task<T> task, Done done, Failed failed) {
  detail::run_detached(std::move(task), std::move(done), std::move(failed));
}

// Runs `task` and blocks the calling thread until it ends (tests and tools).
template <class T>
T sync_wait(Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  start_detached(
      std::move(task), [&promise](T v) { promise.set_value(std::move(v)); },
      [&promise](std::exception_ptr e) { promise.set_exception(e); });
  return future.get();
}

// A value handed over once, from any thread, to one awaiting coroutine, which
// then goes on on the async runtime. Copies share the same slot; a second
// value is dropped.
template <class T>
class Oneshot {
 public:
  Oneshot() : s_(std::make_shared<State>()) {}

  void set(T value) const {
    std::coroutine_handle<> waiter;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->value) return;
      s_->value.emplace(std::move(value));
      waiter = std::exchange(s_->waiter, {});
    }
    if (waiter) async_runtime().spawn([waiter] { waiter.resume(); });
  }

  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<State> s;
      bool await_ready() {
        std::lock_guard lock(s->mutex);
        return s->value.has_value();
      }
      bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(s->mutex);
        if (s->value) return false;
        s->waiter = h;
        return true;
      }
      T await_resume() { return std::move(*s->value); }
    };
    return Awaiter{s_};
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };
  std::shared_ptr<State> s_;
};

// Runs `f` on the blocking pool while the awaiting coroutine waits without a
// thread. Nothing when `f` ended by an exception (the background task failed).
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> on_blocking_pool(F f) {
  using R = std::invoke_result_t<F&>;
  Oneshot<std::optional<R>> done;
  blocking_pool().spawn([done, f = std::move(f)]() mutable {
    try {
      done.set(std::optional<R>(f()));
    } catch (...) {
      done.set(std::nullopt);
    }
  });
  co_return co_await done;
}

// A lock that waiting coroutines queue for without holding a thread; turns go
// in the order asked.
class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<AsyncMutex> m) : m_(std::move(m)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        m_ = std::move(other.m_);
      }
      return *this;
    }
    ~Guard() { release(); }

   private:
    void release() {
      if (auto m = std::move(m_)) m->unlock();
    }
    std::shared_ptr<AsyncMutex> m_;
  };

  // Only as a shared object: the guard keeps the lock alive.
  static std::shared_ptr<AsyncMutex> make() { return std::shared_ptr<AsyncMutex>(new AsyncMutex()); }

  Task<Guard> lock() {
    std::optional<Oneshot<bool>> turn;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
      } else {
        turn.emplace();
        waiters_.push_back(*turn);
      }
    }
    if (turn) co_await *turn;
    co_return Guard(shared_from_this());
  }

 private:
  AsyncMutex() = default;
  void unlock() {
    std::optional<Oneshot<bool>> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next.emplace(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    next->set(true);  // the lock passes to the next in line
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Oneshot<bool>> waiters_;
};

}  // namespace kasmo
