#pragma once
// Keeping the system from sleeping while a recording runs.

#include <memory>

namespace kasmo {

// Held while the system must stay awake; destroying it lets the system sleep
// again. Some systems tie the request to the thread that made it, so a hold is
// created and destroyed on one and the same thread.
class KeepAwakeHold {
 public:
  virtual ~KeepAwakeHold() = default;
};

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // Asks the system not to sleep (the display may still turn off). Nothing when
  // the request cannot be made: a recording goes on without it.
  virtual std::unique_ptr<KeepAwakeHold> hold() = 0;
};

// This system's keep-awake service.
std::shared_ptr<KeepAwake> make_system_keep_awake();

}  // namespace kasmo
