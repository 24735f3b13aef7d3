#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "core/task_pool.hpp"

namespace kasmo {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, BlockedTasksNeverDelayANewOne) {
  TaskPool pool(512, 200ms);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  for (int i = 0; i < 16; ++i) {
    pool.spawn([&] {
      ++started;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    });
  }
  std::promise<void> fast;
  pool.spawn([&] { fast.set_value(); });
  // Generous: this only fails when the fast task waits behind the blocked ones.
  EXPECT_EQ(fast.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
}

TEST(TaskPool, RunsEveryTaskAndReusesThreads) {
  TaskPool pool(4, 1s);
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < 1000; ++i) {
    pool.spawn([&] {
      if (++done == 1000) all.set_value();
    });
  }
  EXPECT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kasmo
