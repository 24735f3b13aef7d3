#pragma once
// Desktop notifications: a title and a body, shown by the desktop's
// notification service.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/app_context.hpp"

namespace kasmo {

struct DesktopNotification {
  std::string title;
  std::string body;
  std::optional<RgbaImage> icon;  // shown with the texts where the service shows images
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows `notification`; the reason when it cannot. May wait for the
  // desktop's service (never longer than the notifier's bound), so callers
  // keep it off the main thread.
  virtual Result<void> show(const DesktopNotification& notification) = 0;
};

// This system's notifier, naming the program `app_name`. A service that does
// not answer within `answer_wait` gives an error; the notification may still
// appear later.
std::shared_ptr<Notifier> make_system_notifier(std::string app_name,
                                               std::chrono::milliseconds answer_wait = std::chrono::seconds(5));

}  // namespace kasmo
