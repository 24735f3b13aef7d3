#pragma once
// An application handle without window, tray or shortcut: events are handed to
// a callback, main-thread calls run on one thread of their own, and the OS
// services are the real ones unless a test replaces them.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // Records the request; nothing ends.
  void exit(int code) override { exit_code_ = code; }
  const RgbaImage* default_window_icon() const override { return &icon_; }
  const AppContext* context() const override { return context_; }
  void set_context(const AppContext* context) { context_ = context; }
  // Channel messages are kept as events named "channel:<id>".
  void post_to_channel(std::uint64_t channel, std::string message_json) override {
    emit("channel:" + std::to_string(channel), std::move(message_json));
  }
  std::optional<int> exit_code() const {
    return exit_code_.load() < 0 ? std::nullopt : std::optional(exit_code_.load());
  }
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
  std::atomic<int> exit_code_{-1};
  RgbaImage icon_{{0x20, 0x40, 0x80, 0xff}, 1, 1};
  const AppContext* context_ = nullptr;
  std::thread main_;
};

}  // namespace kasmo::testing
