// PLACEHOLDER: the single-instance lock and socket come with the instance work.

#include "platform/single_instance.hpp"

namespace kasmo {

namespace {

class NoGuard final : public InstanceGuard {
 public:
  void listen(OtherLaunch) override {}
};

}  // namespace

Result<InstanceClaim> claim_instance(const std::string&, const std::vector<std::string>&, const std::string&) {
  InstanceClaim claim;
  claim.guard = std::make_unique<NoGuard>();
  return claim;
}

}  // namespace kasmo
