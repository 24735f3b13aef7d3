#pragma once
// The service client's tests: a headless application whose token store,
// host name and opener are doubles, with `KASMO_API` pointing at a fake
// meeting service on 127.0.0.1.

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "support/api_doubles.hpp"
#include "support/call.hpp"
#include "support/fake_meeting_service.hpp"
#include "support/headless_app.hpp"
#include "support/memory_credential_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kasmo::testing {

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    set_workspace_id("");
    app_.manage<CredentialStore>(store_);
    app_.manage<HostName>(std::make_shared<FixedHostName>("ofis-bilgisayarı"));
    app_.manage<Opener>(opener_);
  }
  ~ServiceTest() override { set_workspace_id(""); }

  Answer call(const std::string& cmd, const std::string& args = "{}") { return call_command(app_, cmd, args); }
  // Starts a call and answers later.
  std::future<Answer> start(const std::string& cmd, const std::string& args) {
    return std::async(std::launch::async, [this, cmd, args] { return call_command(app_, cmd, args); });
  }

  bool signed_in() { return call("has_session").json == "true"; }
  std::optional<std::string> stored_token() { return *store_->read(); }

  ScopedXdgHome home_;
  FakeMeetingService service_;
  ScopedEnv api_{"KASMO_API", service_.base_url()};
  ScopedEnv no_proxy_{"no_proxy", std::string("127.0.0.1")};
  std::shared_ptr<MemoryCredentialStore> store_ =
      std::make_shared<MemoryCredentialStore>(std::string(FakeMeetingService::kToken));
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  HeadlessApp app_;
};

// A JSON text as a JSON string, the way an error answer comes.
inline std::string quoted(const std::string& text) { return to_json_text(text); }

}  // namespace kasmo::testing
