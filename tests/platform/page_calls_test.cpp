/*
 * Tests the router that takes a JSON call from a page, checks it against an access table by window
 * label and page origin, and then sends it to the application dispatcher or to the built-in event
 * commands. The fixture builds a headless app with settings state, an app context from the
 * embedded assets, no plugins and the real dispatcher. It also replaces the router's deliver hook
 * so that every emitted event is recorded as an "event payload target" string. Each call goes
 * through call(), which blocks on a promise the responder fulfils, so a call that is never
 * answered hangs the test.
 */
#include <future>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "lib/dispatcher.hpp"
#include "platform/page_calls.hpp"
#include "settings/settings.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

constexpr std::string_view kPage = "kasmo://localhost";

class PageCalls : public ::testing::Test {
 protected:
  PageCalls() {
    app_.manage(std::make_shared<SettingsState>());
    // The target is empty for a plain emit, which is why the emit test expects a trailing space
    // after the payload.
    router_.deliver = [this](std::string_view event, std::string payload, std::string_view target) {
      delivered_.push_back(std::string(event) + " " + payload + " " + std::string(target));
    };
  }

  // Sends one page call and waits for its answer: {"ok":...} or {"err":...}.
  std::string call(std::string_view message, std::string_view origin = kPage, std::string_view label = "main") {
    std::promise<std::string> answer;
    // The responder captures the promise by reference, which holds because call() waits on the
    // future before returning; a second answer would make set_value throw.
    router_.handle(label, origin, message, Responder([&](bool ok, std::string json) {
                     answer.set_value(std::string(ok ? "{\"ok\":" : "{\"err\":") + json + "}");
                   }));
    return answer.get_future().get();
  }

  // Declared first so it is constructed before, and destroyed after, every member below.
  testing::ScopedXdgHome home_;
  testing::HeadlessApp app_;
  AppContext context_ = build_app_context(embedded_assets());
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_ = dispatch_command;
  // Declared last because it takes references to app_, context_, plugins_ and handler_; moving it
  // above them would hand it objects not yet constructed.
  PageCallRouter router_{app_, context_, plugins_, handler_};
  std::vector<std::string> delivered_;
};

TEST_F(PageCalls, GateThenRoute) {
  struct Case {
    const char* message;
    std::string_view origin;
    std::string_view label;
    const char* answer;
  };
  // An unknown application command from our page fails in the dispatcher with "not found", and
  // names are case sensitive. Built-in commands are refused by the table before anything checks
  // whether they exist. A call with no "args" is treated like empty args.
  const Case cases[] = {
      // application commands from our page reach the dispatcher
      {R"({"cmd":"app_version","args":{}})", kPage, "main", R"({"ok":"0.3.1"})"},
      {R"({"cmd":"app_version"})", kPage, "main", R"({"ok":"0.3.1"})"},
      {R"({"cmd":"App_version","args":{}})", kPage, "main", R"({"err":"Command App_version not found"})"},
      // built-in commands: allowed ones pass, others are refused by the table
      {R"({"cmd":"plugin:process|exit","args":{}})", kPage, "main",
       R"({"err":"Command plugin:process|exit not allowed by ACL"})"},
      {R"({"cmd":"plugin:nothing|here","args":{}})", kPage, "main",
       R"({"err":"Command plugin:nothing|here not allowed by ACL"})"},
      {R"({"cmd":"plugin:app|version","args":{}})", kPage, "main",
       R"({"err":"plugin:app|version: not available in this build"})"},
      // another window, another origin
      {R"({"cmd":"plugin:event|listen","args":{"event":"x","handler":1}})", kPage, "other",
       R"({"err":"Command plugin:event|listen not allowed by ACL"})"},
      {R"({"cmd":"plugin:event|listen","args":{"event":"x","handler":1}})", "https://example.com", "main",
       R"({"err":"Command plugin:event|listen not allowed by ACL"})"},
      {R"({"cmd":"app_version","args":{}})", "https://example.com", "main",
       R"({"err":"Command app_version not allowed by ACL"})"},
      {R"({"cmd":"app_version","args":{}})", "asset://localhost", "main",
       R"({"err":"Command app_version not allowed by ACL"})"},
      // not a call at all
      {"not json", kPage, "main", R"({"err":"invalid page call"})"},
      {R"({"args":{}})", kPage, "main", R"({"err":"invalid page call"})"},
  };
  // The message and origin are streamed so that a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(call(c.message, c.origin, c.label), c.answer) << c.message << " " << c.origin;
}

TEST_F(PageCalls, ListenersReceiveEventsUntilTheyUnlisten) {
  // listen answers with an event id that counts up from 1, independent of the handler id the page
  // passes.
  std::string first = call(R"({"cmd":"plugin:event|listen","args":{"event":"recording-started","handler":7}})");
  ASSERT_EQ(first, R"({"ok":1})");
  ASSERT_EQ(call(R"({"cmd":"plugin:event|listen","args":{"event":"upload-progress","handler":8}})"), R"({"ok":2})");

  // One script per listening window; handler 7 becomes the runCallback argument, and event id 1
  // goes into the object beside the payload.
  auto scripts = router_.event_scripts("recording-started", R"({"recording":true})");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].first, "main");
  EXPECT_EQ(scripts[0].second,
            R"(window.__KASMO__&&window.__KASMO__.runCallback(7,{"event":"recording-started","id":1,)"
            R"("payload":{"recording":true}}))");
  // The third argument restricts the scripts to one window label, and no listener was registered
  // from "other".
  EXPECT_TRUE(router_.event_scripts("recording-started", "null", "other").empty());

  // Unlisten removes only the registration with that event id, so upload-progress still yields a
  // script.
  EXPECT_EQ(call(R"({"cmd":"plugin:event|unlisten","args":{"event":"recording-started","eventId":1}})"),
            R"({"ok":null})");
  EXPECT_TRUE(router_.event_scripts("recording-started", "null").empty());
  EXPECT_EQ(router_.event_scripts("upload-progress", "null").size(), 1u);

  // Without a handler id the call fails, and the message names the command without its plugin
  // prefix.
  EXPECT_EQ(call(R"({"cmd":"plugin:event|listen","args":{"event":"x"}})"),
            R"({"err":"invalid args for command listen: expected `event` text and `handler` id"})");
}

TEST_F(PageCalls, PagesCanEmitEvents) {
  // The payload is written out again with sorted keys, so {"b":1,"a":[2]} is delivered as
  // {"a":[2],"b":1}; a missing payload becomes null.
  EXPECT_EQ(call(R"({"cmd":"plugin:event|emit","args":{"event":"ping","payload":{"b":1,"a":[2]}}})"), R"({"ok":null})");
  EXPECT_EQ(call(R"({"cmd":"plugin:event|emit_to","args":{"target":{"kind":"WebviewWindow","label":"main"},)"
                 R"("event":"ping"}})"),
            R"({"ok":null})");
  EXPECT_EQ(delivered_, (std::vector<std::string>{R"(ping {"a":[2],"b":1} )", "ping null main"}));
}

TEST(PageOrigin, SchemeHostAndPort) {
  // Path, query and fragment are dropped, and an explicit port is kept; a URL with no host, or an
  // empty string, has an empty origin.
  EXPECT_EQ(page_origin("kasmo://localhost/index.html?x#y"), "kasmo://localhost");
  EXPECT_EQ(page_origin("https://example.com:8443"), "https://example.com:8443");
  EXPECT_EQ(page_origin("about:blank"), "");
  EXPECT_EQ(page_origin(""), "");
}

}  // namespace
}  // namespace kasmo
