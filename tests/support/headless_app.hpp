#pragma once
// An application handle without window, tray or shortcut: events are handed to
// a callback, main-thread calls run on one thread of their own, and the OS
// services are the real ones unless a test replaces them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/linux/xdg_paths.hpp"

namespace kasmo::testing {

struct EmittedEvent {
  std::string name;
  std::string payload;
};

class HeadlessApp final : public AppHandle {
 public:
  HeadlessApp();
  ~HeadlessApp() override;

  void emit(std::string_view event, std::string payload_json) override;
  void run_on_main_thread(std::function<void()> fn) override;
  const PathResolver& path() const override { return paths_ ? *paths_ : static_cast<const PathResolver&>(xdg_paths_); }
  std::shared_ptr<Window> get_window(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }
  void add_window(std::shared_ptr<Window> w) { windows_.push_back(std::move(w)); }

  // Replaces the XDG folders.
  void set_paths(std::unique_ptr<PathResolver> paths) { paths_ = std::move(paths); }
  // Called for every event, on the emitting thread; events are also kept.
  void on_event(std::function<void(const EmittedEvent&)> fn);
  std::vector<EmittedEvent> events() const;

  // Runs `fn` on the main thread and waits for it.
  void run_on_main_thread_and_wait(std::function<void()> fn);

 private:
  void main_loop();

  XdgPathResolver xdg_paths_;
  std::unique_ptr<PathResolver> paths_;
  std::vector<std::shared_ptr<Window>> windows_;

  mutable std::mutex events_mutex_;
  std::vector<EmittedEvent> events_;
  std::function<void(const EmittedEvent&)> on_event_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread main_;
};

}  // namespace kasmo::testing
