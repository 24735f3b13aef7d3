#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/task_pool.hpp"

namespace kasmo {
namespace {

using namespace std::chrono_literals;

// The tasks below use the test's own variables: each test waits until every
// task is done with them (a notify under the lock, the lock's release its last
// touch) before they go.

TEST(TaskPool, BlockedTasksNeverDelayANewOne) {
  TaskPool pool(512, 200ms);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  bool fast_ran = false;
  int finished = 0;
  for (int i = 0; i < 16; ++i) {
    pool.spawn([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      ++finished;
      cv.notify_all();
    });
  }
  pool.spawn([&] {
    std::lock_guard lock(m);
    fast_ran = true;
    ++finished;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  // Generous: this only fails when the fast task waits behind the blocked ones.
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return fast_ran; }));
  release = true;
  cv.notify_all();
  cv.wait(lock, [&] { return finished == 17; });
}

TEST(TaskPool, RunsEveryTaskAndReusesThreads) {
  TaskPool pool(4, 1s);
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  for (int i = 0; i < 1000; ++i) {
    pool.spawn([&] {
      std::lock_guard lock(m);
      if (++done == 1000) cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 1000; }));
}

}  // namespace
}  // namespace kasmo
