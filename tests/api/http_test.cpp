// The HTTP client's limits for a peer that is not trusted to answer hold only
// for the request that sets them: one without them (as every request of the
// meeting-service client) waits as long as its peer takes.

#include <httplib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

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

// A reply that its reader holds back is not judged by the least rate, however
// long it waits; its window starts again when the reader takes more.
TEST(HttpLimits, AReplyHeldBackByItsReaderIsNotTooSlow) {
  testing::ScopedEnv no_proxy("no_proxy", std::string("127.0.0.1"));
  const std::string body(std::size_t{4} << 20, 'k');  // far more than the client holds for a reader
  httplib::Server server;
  server.Get("/kasmo", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  struct Serving {
    httplib::Server& server;
    std::thread thread;
    ~Serving() {
      server.stop();
      thread.join();
    }
  } serving{server, std::thread([&] { server.listen_after_bind(); })};
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);
  auto client = HttpClient::create();
  ASSERT_TRUE(client);

  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/kasmo";
  request.stall_timeout = 1s;
  request.stall_rate = 1024;
  auto exchange = sync_wait(client->send(request));
  ASSERT_TRUE(exchange) << exchange.error().text();
  // Nothing moves meanwhile: the transfer waits for its reader.
  std::this_thread::sleep_for(3s);
  auto all = sync_wait(exchange->read_all());
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), body.size());
}

}  // namespace
}  // namespace kasmo
