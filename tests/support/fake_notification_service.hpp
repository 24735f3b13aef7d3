#pragma once
// A desktop notification service for the tests: owns
// org.freedesktop.Notifications on the session bus through a connection of
// its own, answers GetCapabilities, GetServerInformation and Notify, and keeps
// what each Notify carried. It runs a thread and main loop of its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "core/error.hpp"

namespace kasmo::testing {

struct ReceivedNotification {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string image_hint;  // the hint that carried an image; empty when none did
};

class FakeNotificationService {
 public:
  // Hang: Notify calls are taken but never answered.
  enum class Mode { Answer, Hang };
  using Listener = std::function<void(const ReceivedNotification&)>;

  // Connects to the session bus and owns the name; fails when it cannot.
  // `capabilities`: what GetCapabilities answers.
  static Result<std::unique_ptr<FakeNotificationService>> start(Mode mode = Mode::Answer, Listener on_notify = {},
                                                                std::vector<std::string> capabilities = {
                                                                    "body", "body-images"});
  // Closes the connection: the name is free again, and calls left unanswered fail.
  ~FakeNotificationService();

  std::vector<ReceivedNotification> received() const;
  // Until `count` notifications have come; false when they have not in time.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;

  // The bus's method calls, on the service's thread.
  void on_method_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);

 private:
  FakeNotificationService(Mode mode, Listener on_notify, std::vector<std::string> capabilities);
  Result<void> connect();  // on the service's thread

  Mode mode_;
  Listener on_notify_;
  std::vector<std::string> capabilities_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::vector<GDBusMethodInvocation*> held_;  // unanswered calls of Mode::Hang
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedNotification> received_;
};

}  // namespace kasmo::testing
