// The notification plugin's commands as the page calls them (through the
// page-access gate and the router), with a notifier that records.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "platform/page_calls.hpp"
#include "platform/plugins.hpp"
#include "support/desktop_doubles.hpp"
#include "support/headless_app.hpp"

namespace kasmo {
namespace {

class NotificationCommands : public ::testing::Test {
 protected:
  NotificationCommands() { plugins_.push_back(notification_plugin()); }

  // One page call, answered as the bridge answers: {"ok":...} or {"err":...}.
  std::string call(std::string_view command, std::string_view args = "{}") {
    // The responder fills this promise with the bridge-style wrapper; call() then waits on its
    // future, so each answer comes back as one string that can be compared.
    std::promise<std::string> answer;
    router_.handle("main", "kasmo://localhost",
                   "{\"cmd\":\"plugin:notification|" + std::string(command) + "\",\"args\":" + std::string(args) + "}",
                   Responder([&](bool ok, std::string json) {
                     answer.set_value(std::string(ok ? "{\"ok\":" : "{\"err\":") + json + "}");
                   }));
    auto future = answer.get_future();
    // A ten-second bound turns a call that never answers into a mismatching "<no answer>" string
    // rather than a hung test.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no answer>";
    return future.get();
  }

  testing::HeadlessApp app_;
  // The notifier is only created here; each test decides whether to register it with the app, so
  // the refusal test can first see the app with no notifier.
  std::shared_ptr<testing::RecordingNotifier> notifier_ = std::make_shared<testing::RecordingNotifier>();
  AppContext context_ = build_app_context(embedded_assets());
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  // The router is declared last because members are built in declaration order, so app_, context_,
  // plugins_ and handler_ all exist before router_ is constructed with them.
  PageCallRouter router_{app_, context_, plugins_, handler_};
};

TEST_F(NotificationCommands, AnswerTheCallsOfThePagesNotificationObject) {
  // Registered before any call, so every notify case reaches this recording notifier.
  app_.manage<Notifier>(notifier_);
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  // A title without a body is accepted with an empty body, while a missing options object, a
  // non-text title or a non-text body all give the same invalid-args text.
  const Case cases[] = {
      {"is_permission_granted", "{}", R"({"ok":true})"},
      {"request_permission", "{}", R"({"ok":"granted"})"},
      {"notify", R"({"options":{"title":"Kayıt başladı","body":"Ctrl+Shift+R"}})", R"({"ok":null})"},
      {"notify", R"({"options":{"title":"Summary ready"}})", R"({"ok":null})"},
      {"notify", "{}",
       R"({"err":"invalid args for command notify: expected `options` with a `title` text and a `body` text"})"},
      {"notify", R"({"options":{"title":7,"body":"b"}})",
       R"({"err":"invalid args for command notify: expected `options` with a `title` text and a `body` text"})"},
      {"notify", R"({"options":{"title":"t","body":{}}})",
       R"({"err":"invalid args for command notify: expected `options` with a `title` text and a `body` text"})"},
      // The namespace's other commands say which one is missing.
      {"show", "{}", R"({"err":"plugin:notification|show: not available in this build"})"},
      {"get_active", "{}", R"({"err":"plugin:notification|get_active: not available in this build"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args;

  // Shown off the calling thread, with the program's icon.
  const auto shown = notifier_->shown();
  // Only the two valid notify calls reach the notifier; the rejected and unavailable commands
  // record nothing.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].notification.title, "Kayıt başladı");
  EXPECT_EQ(shown[0].notification.body, "Ctrl+Shift+R");
  EXPECT_EQ(shown[1].notification.title, "Summary ready");
  EXPECT_EQ(shown[1].notification.body, "");
  for (const auto& s : shown) {
    // Each notification is shown on a thread other than the test thread that made the call.
    EXPECT_NE(s.thread, std::this_thread::get_id());
    ASSERT_TRUE(s.notification.icon);
    EXPECT_EQ(s.notification.icon->rgba, app_.default_window_icon()->rgba);
  }
}

TEST_F(NotificationCommands, ANotificationThatCannotBeShownAnswersWhy) {
  // Until a notifier is registered, notify answers with an error rather than succeeding quietly.
  EXPECT_EQ(call("notify", R"({"options":{"title":"t","body":"b"}})"),
            R"({"err":"notification not shown: no notifier in this build"})");
  app_.manage<Notifier>(notifier_);
  // With refuse set, the notifier's error text becomes the page's err answer unchanged.
  notifier_->refuse = "notification not shown: no notification service on the session bus";
  EXPECT_EQ(call("notify", R"({"options":{"title":"t","body":"b"}})"),
            R"({"err":"notification not shown: no notification service on the session bus"})");
  // Permission does not depend on the service.
  EXPECT_EQ(call("is_permission_granted"), R"({"ok":true})");
}

}  // namespace
}  // namespace kasmo
