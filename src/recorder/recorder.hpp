#pragma once
// The shared recorder state: a mutex around the optional active recording.

#include <memory>
#include <mutex>

namespace kasmo {

struct ActiveRecording;

class Recorder {
 public:
  // Whether a recording is active; takes the lock only to look.
  bool has_active() const {
    std::lock_guard guard(lock);
    return active != nullptr;
  }

  mutable std::mutex lock;
  std::shared_ptr<ActiveRecording> active;  // guarded by `lock`
};

}  // namespace kasmo
