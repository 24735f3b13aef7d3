/*
 * Blocks the caller until `fn` has run on the main thread; `fn` and `done` stay alive because this
 * frame waits.
 */
#include "platform/app_handle.hpp"

#include <future>

namespace kasmo {

void AppHandle::run_on_main_thread_and_wait(std::function<void()> fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  run_on_main_thread([&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

}  // namespace kasmo
