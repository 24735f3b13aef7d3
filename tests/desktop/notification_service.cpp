// notification-service FILE [--markup]: a desktop notification service on the
// session bus for the end-to-end tests; with --markup it says that it reads the
// body as markup. Appends one line to FILE per notification: the
// application name, the summary, the body and the hint that carried an image
// ("-" when none did), separated by tabs. Prints "ready" once it owns the
// name; runs until it is killed.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/fake_notification_service.hpp"

namespace {

// One line, whatever the texts hold.
std::string field(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n') c = ' ';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const bool markup = argc == 3 && std::string(argv[2]) == "--markup";
  if (argc != 2 && !markup) {
    std::fprintf(stderr, "usage: %s FILE [--markup]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  std::vector<std::string> capabilities{"body", "body-images"};
  if (markup) capabilities.push_back("body-markup");
  auto service = kasmo::testing::FakeNotificationService::start(
      kasmo::testing::FakeNotificationService::Mode::Answer, [path](const kasmo::testing::ReceivedNotification& n) {
        if (FILE* f = std::fopen(path.c_str(), "a")) {
          std::fprintf(f, "%s\t%s\t%s\t%s\n", field(n.app_name).c_str(), field(n.summary).c_str(),
                       field(n.body).c_str(), n.image_hint.empty() ? "-" : n.image_hint.c_str());
          std::fclose(f);
        }
      },
      capabilities);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
