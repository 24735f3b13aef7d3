// The libnotify notifier on a private session bus: without a notification
// service, with the tests' service, and with a service that never answers.

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/notifier.hpp"
#include "support/fake_notification_service.hpp"

namespace kasmo {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotificationService;

// One private session bus for the whole run. It is never stopped: stopping
// waits for the process's bus connection to go, and libnotify keeps it for
// good. GLib's watcher process ends the bus with the test.
class PrivateSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }

 private:
  GTestDBus* bus_ = nullptr;
};

[[maybe_unused]] const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// Two pixels, RGBA.
const RgbaImage kIcon{{0x10, 0x20, 0x30, 0x40, 0xa0, 0xb0, 0xc0, 0xff}, 2, 1};

TEST(LibnotifyNotifier, NoServiceOnTheBusIsAnError) {
  auto shown = make_system_notifier("Kasmo")->show({"Recording started", "body", kIcon});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text(), "notification not shown: no notification service on the session bus");
}

TEST(LibnotifyNotifier, TheServiceGetsTheProgramsNameTextsAndImage) {
  auto service = FakeNotificationService::start();
  ASSERT_TRUE(service) << service.error().text();
  auto notifier = make_system_notifier("Kasmo");
  const DesktopNotification sent[] = {
      {"Kayıt başladı", "Bitirmek için Ctrl+Shift+R ya da tepsideki Kasmo simgesi.", kIcon},
      {"Summary ready", "", std::nullopt},
  };
  for (const auto& n : sent) {
    auto shown = notifier->show(n);
    EXPECT_TRUE(shown) << shown.error().text();
  }
  const auto received = (*service)->received();
  ASSERT_EQ(received.size(), 2u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].app_name, "Kasmo");
    EXPECT_EQ(received[i].summary, sent[i].title);
    EXPECT_EQ(received[i].body, sent[i].body);
    // The image hint of the protocol's version 1.2, which the service says it speaks.
    EXPECT_EQ(received[i].image_hint, sent[i].icon ? "image-data" : "");
  }
}

// A meeting's title comes from the meeting service: the user must read it as
// it is, never as markup that the notification service renders or follows.
TEST(LibnotifyNotifier, TheBodyIsPlainTextWhateverTheServiceReads) {
  const std::string title =
      "Notes for <a href=\"https://x.example/\">Q3 & <img src=\"file:///etc/passwd\"/></a> are ready.";
  struct Case {
    std::vector<std::string> capabilities;
    std::string body;  // as the service receives it
  };
  const Case cases[] = {
      {{"body", "body-markup"},
       "Notes for &lt;a href=&quot;https://x.example/&quot;&gt;Q3 &amp; &lt;img "
       "src=&quot;file:///etc/passwd&quot;/&gt;&lt;/a&gt; "
       "are ready."},
      {{"body"}, title},  // a service without markup shows the body as it comes
  };
  for (const auto& c : cases) {
    auto service = FakeNotificationService::start(FakeNotificationService::Mode::Answer, {}, c.capabilities);
    ASSERT_TRUE(service) << service.error().text();
    auto shown = make_system_notifier("Kasmo")->show({"Summary ready", title, std::nullopt});
    ASSERT_TRUE(shown) << shown.error().text();
    const auto received = (*service)->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "Summary ready");
    EXPECT_EQ(received[0].body, c.body);
  }
}

TEST(LibnotifyNotifier, AServiceThatNeverAnswersCostsTheCallerOnlyItsBound) {
  {
    auto hung = FakeNotificationService::start(FakeNotificationService::Mode::Hang);
    ASSERT_TRUE(hung) << hung.error().text();
    auto shown = make_system_notifier("Kasmo", 200ms)->show({"title", "body", std::nullopt});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().text(), "notification not shown: the notification service did not answer within 0.2 s");
    EXPECT_TRUE((*hung)->wait_for(1, 10s));
  }
  // Once that service is gone, the next one gets the next notification.
  auto service = FakeNotificationService::start();
  ASSERT_TRUE(service) << service.error().text();
  auto shown = make_system_notifier("Kasmo")->show({"again", "", std::nullopt});
  EXPECT_TRUE(shown) << shown.error().text();
  ASSERT_TRUE((*service)->wait_for(1, 10s));
  EXPECT_EQ((*service)->received()[0].summary, "again");
}

}  // namespace
}  // namespace kasmo
