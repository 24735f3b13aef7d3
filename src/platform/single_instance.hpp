#pragma once
// One running instance of the program per user. A later launch hands its
// arguments and working folder to the running one and ends.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kasmo {

using OtherLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // Starts taking later launches: `on_launch` runs on the main thread (of the
  // window toolkit's event loop) for each.
  virtual void listen(OtherLaunch on_launch) = 0;
};

struct InstanceClaim {
  // This process is the instance: the guard holds that until the process ends.
  std::unique_ptr<InstanceGuard> guard;
  // Another instance runs and has taken this launch's arguments: end with 0.
  bool handed_over = false;
};

// Claims the instance for `app_id`, before any window exists. An error when
// neither claiming nor handing over was possible; the caller then runs on
// its own.
Result<InstanceClaim> claim_instance(const std::string& app_id, const std::vector<std::string>& args,
                                     const std::string& cwd);

}  // namespace kasmo
