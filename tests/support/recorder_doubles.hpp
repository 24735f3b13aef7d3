#pragma once
// Hand-driven time, and records of what the recorder asked of the shell and
// of the keep-awake service.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/keep_awake.hpp"
#include "recorder/clock.hpp"
#include "recorder/control.hpp"

namespace kasmo::testing {

// Time that moves only when the test says so.
class ManualTime final : public TimeSource {
 public:
  Instant now() const override { return Instant(Duration(ns_.load())); }
  void advance(Duration d) { ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000'000};
};

class CountingRecorderHooks final : public RecorderHooks {
 public:
  void show_main_window(AppHandle&) override { ++shows; }
  void refresh_tray(AppHandle&) override { ++refreshes; }
  std::atomic<int> shows{0};
  std::atomic<int> refreshes{0};
};

// Records on which thread each hold was made and ended.
class RecordingKeepAwake final : public KeepAwake {
 public:
  struct Event {
    bool made;
    std::thread::id thread;
  };

  std::unique_ptr<KeepAwakeHold> hold() override {
    add({true, std::this_thread::get_id()});
    return std::make_unique<Hold>(*this);
  }

  std::vector<Event> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }

 private:
  struct Hold final : KeepAwakeHold {
    explicit Hold(RecordingKeepAwake& k) : owner(k) {}
    ~Hold() override { owner.add({false, std::this_thread::get_id()}); }
    RecordingKeepAwake& owner;
  };
  void add(Event e) {
    std::lock_guard guard(mutex_);
    events_.push_back(e);
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace kasmo::testing
