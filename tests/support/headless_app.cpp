/*
 * Runs main-thread work on a dedicated worker fed by a locked queue and records emitted events
 * with an optional callback. The destructor sets stopping_, wakes the worker and joins it.
 */
#include "support/headless_app.hpp"

#include <future>

namespace kasmo::testing {

HeadlessApp::HeadlessApp() : main_([this] { main_loop(); }) {}

HeadlessApp::~HeadlessApp() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  main_.join();
}

void HeadlessApp::emit(std::string_view event, std::string payload_json) {
  EmittedEvent e{std::string(event), std::move(payload_json)};
  std::lock_guard lock(events_mutex_);
  // The callback runs while events_mutex_ is held, so it must not call emit or events.
  if (on_event_) on_event_(e);
  events_.push_back(std::move(e));
}

void HeadlessApp::on_event(std::function<void(const EmittedEvent&)> fn) {
  std::lock_guard lock(events_mutex_);
  on_event_ = std::move(fn);
}

std::vector<EmittedEvent> HeadlessApp::events() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

void HeadlessApp::run_on_main_thread(std::function<void()> fn) {
  // Calls made on the worker run inline instead of being queued behind the task now running.
  if (std::this_thread::get_id() == main_.get_id()) {
    fn();
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
  }
  queue_cv_.notify_one();
}

void HeadlessApp::main_loop() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // The queue is empty here only when stopping_ is set, so pending work is drained before the
    // worker exits.
    if (queue_.empty()) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while fn runs, so fn and other threads can queue more.
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace kasmo::testing
