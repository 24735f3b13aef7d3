// The async runtime's coroutines: values and failures come back to the awaiting
// task, and a task that waits holds no thread.

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/task.hpp"

namespace kasmo {
namespace {

Task<std::string> shout(std::string word) {
  // Named first: a lambda that captures by value stays out of the co_await expression.
  auto upper = [word]() mutable {
    for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
    return word;
  };
  auto on_pool = co_await on_blocking_pool(std::move(upper));
  co_return on_pool.value_or("failed") + "!";
}

Task<int> throws_on_pool() {
  auto r = co_await on_blocking_pool([]() -> int { throw std::runtime_error("disk"); });
  co_return r ? *r : -1;
}

Task<int> throws_itself() {
  co_await on_blocking_pool([] { return 0; });
  throw std::runtime_error("bad state");
}

TEST(Task, ValuesAndFailuresComeBackToTheAwaitingTask) {
  EXPECT_EQ(sync_wait(shout(std::string(40, 'a'))), std::string(40, 'A') + "!");
  EXPECT_EQ(sync_wait(throws_on_pool()), -1);  // a background task that failed gives nothing
  std::string failure;
  std::atomic<bool> ended = false;
  start_detached(
      throws_itself(), [&](int) { ended = true; },
      [&](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          failure = x.what();
        }
        ended = true;
      });
  while (!ended) std::this_thread::yield();
  EXPECT_EQ(failure, "bad state");
}

Task<int> take_turn(std::shared_ptr<AsyncMutex> mutex, Oneshot<bool> go, std::vector<int>* order, int me) {
  auto turn = co_await mutex->lock();
  co_await go;  // the first holder keeps the lock until the test lets it go
  order->push_back(me);
  co_return me;
}

TEST(Task, WaitersOfALockQueueInOrderWithoutThreads) {
  // Far more waiters than the runtime has threads: waiting must not hold one.
  constexpr int kWaiters = 200;
  auto mutex = AsyncMutex::make();
  Oneshot<bool> go;
  std::vector<int> order;
  std::atomic<int> done = 0;
  for (int i = 0; i < kWaiters; ++i) {
    start_detached(
        take_turn(mutex, go, &order, i), [&](int) { ++done; }, [](std::exception_ptr) {});
  }
  EXPECT_EQ(done.load(), 0);
  go.set(true);
  while (done.load() < kWaiters) std::this_thread::yield();
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace kasmo
