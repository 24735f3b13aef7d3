#pragma once
// One running instance of the program per user. A later launch hands its
// arguments and working folder to the running one and ends.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

// What a launch found when it claimed the instance.
struct InstanceClaim {
  enum class Outcome {
    // This process is the instance: `guard` holds that until the process ends.
    Instance,
    // Another instance runs and has taken this launch's arguments.
    HandedOver,
    // Another instance provably holds the claim but did not take this launch
    // (stopped, or its main loop busy for too long): running beside it could
    // delete or send the recording it is writing.
    Unanswered,
    // No folder where a claim can be made: nothing tells whether another
    // instance runs.
    Unclaimable,
  };
  Outcome outcome = Outcome::Unclaimable;
  std::unique_ptr<InstanceGuard> guard;
  // Why, for `Unanswered` and `Unclaimable`; for `Instance`, set when later
  // launches cannot be taken (they then end as unanswered).
  std::optional<AppError> reason;
};

struct InstanceTimings {
  // How long a launch waits for the running instance to take it. Its main
  // loop can be held for up to 10 s by a recording start.
  std::chrono::milliseconds answer_wait = std::chrono::seconds(20);
  // How long a launch keeps trying to reach an instance that holds the claim
  // but does not take connections yet.
  std::chrono::milliseconds connect_window = std::chrono::seconds(5);
};

// Claims the instance for `app_id`, before any window exists.
InstanceClaim claim_instance(const std::string& app_id, const std::vector<std::string>& args, const std::string& cwd,
                             const InstanceTimings& timings = {});

// What a launch does after its claim.
struct LaunchPlan {
  bool run = true;
  int exit_code = 0;  // when it does not run
  std::string line;   // one diagnostic line for standard error, or empty
};
LaunchPlan plan_launch(const InstanceClaim& claim);

}  // namespace kasmo
