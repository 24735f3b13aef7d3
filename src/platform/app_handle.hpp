#pragma once
// What the application needs of its framework at run time: shared state by
// type, events to every page, calls on the main thread, and the OS services.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "platform/app_context.hpp"
#include "platform/paths.hpp"
#include "platform/window.hpp"

namespace kasmo {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event with a JSON payload to every page.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Runs `fn` on the main thread (at once when called there).
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  // The same, and waits until it has run.
  void run_on_main_thread_and_wait(std::function<void()> fn);

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;

  // The configuration's default window icon; nothing when it has none.
  virtual const RgbaImage* default_window_icon() const { return nullptr; }

  // The application context the framework was built with (configuration,
  // plugin settings, gates); nothing before it exists.
  virtual const AppContext* context() const { return nullptr; }

  // Posts one message (JSON) to a page channel: the callback id that a page
  // handed a long-running call for its progress.
  // Without pages there is nobody to tell.
  virtual void post_to_channel(std::uint64_t /*channel*/, std::string /*message_json*/) {}

  virtual const PathResolver& path() const = 0;

  // A window by its label; nothing when there is none.
  virtual std::shared_ptr<Window> get_window(std::string_view /*label*/) { return nullptr; }

  // Shared state by type: the application's shared records, and the system
  // services the commands use (registered by interface type, so tests can put
  // their own in place). Registering a type again replaces its value.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  void manage_erased(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(state_mutex_);
    state_.insert_or_assign(type, std::move(value));
  }

  // The registered value; registering it is part of start-up, so a missing
  // one is a programming error.
  template <class T>
  T& state() {
    T* p = try_state<T>();
    if (!p) throw std::logic_error("state not registered");
    return *p;
  }

  template <class T>
  T* try_state() {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace kasmo
