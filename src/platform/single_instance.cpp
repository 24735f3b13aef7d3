/*
 * Turns the outcome of an instance claim into a launch plan: whether this process runs, the exit
 * code when it does not, and one diagnostic line built from the claim's reason.
 */
#include "platform/single_instance.hpp"

namespace kasmo {

namespace {

// The exit code of every start that does not get as far as running.
constexpr int kNotStarted = 101;

// The line starts with "[instance] " and gets a colon and the reason's text only when a reason is
// set.
std::string diagnostic(std::string_view message, const std::optional<AppError>& reason) {
  std::string line = "[instance] ";
  line += message;
  if (reason) line += ": " + reason->text();
  return line;
}

}  // namespace

LaunchPlan plan_launch(const InstanceClaim& claim) {
  using Outcome = InstanceClaim::Outcome;
  switch (claim.outcome) {
    case Outcome::HandedOver:
      return {.run = false, .exit_code = 0, .line = {}};
    case Outcome::Unanswered:
      return {.run = false,
              .exit_code = kNotStarted,
              .line = diagnostic("Kasmo zaten çalışıyor ve yanıt vermiyor", claim.reason)};
    case Outcome::Unclaimable:
      return {.run = true,
              .exit_code = 0,
              .line = diagnostic("çalışan bir Kasmo denetlenemedi, bu başlatma tek başına çalışıyor", claim.reason)};
    case Outcome::Instance:
      break;
  }
  // An Instance claim that carries a reason still runs but prints a warning line; without a reason
  // the default plan runs with an empty line.
  if (claim.reason)
    return {
        .run = true, .exit_code = 0, .line = diagnostic("sonraki başlatmalar bu örneğe ulaşamayacak", claim.reason)};
  return {};
}

}  // namespace kasmo
