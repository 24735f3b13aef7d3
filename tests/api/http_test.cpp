// The HTTP client's limits for a peer that is not trusted to answer hold only
// for the request that sets them: one without them (as every request of the
// meeting-service client) waits as long as its peer takes.

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "api/http.hpp"
#include "api/service_fixture.hpp"
#include "support/silent_server.hpp"

namespace kasmo {
namespace {

using namespace std::chrono_literals;

TEST(HttpLimits, HoldOnlyForTheRequestThatSetsThem) {
  testing::ScopedEnv no_proxy("no_proxy", std::string("127.0.0.1"));
  testing::SilentServer silent;
  auto client = HttpClient::create();
  ASSERT_TRUE(client);

  HttpRequest unlimited;
  unlimited.url = silent.base_url() + "/api/v1/meetings";
  auto waiting = std::async(std::launch::async, [&] { return sync_wait(client->send(unlimited)); });
  ASSERT_TRUE(silent.wait_accepted(1, 30s));

  HttpRequest limited;
  limited.url = silent.base_url() + "/latest.json";
  limited.connect_timeout = 30s;
  limited.stall_timeout = 1s;
  limited.total_timeout = 60s;
  auto ended = sync_wait(client->send(limited));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().text().starts_with("Timeout was reached: Operation too slow.")) << ended.error().text();

  // Silent for longer than the other's stall limit, and still waiting.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  silent.close();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto let_go = waiting.get();
  ASSERT_FALSE(let_go);
  EXPECT_NE(let_go.error().message(), "Timeout was reached") << let_go.error().text();
}

}  // namespace
}  // namespace kasmo
