// The tests' meeting service as a program of its own, for end-to-end runs of
// the real program and for benchmarks: it prints its base address on the
// first line of standard output and answers until it is ended.
//
//   fake-meeting-service [--meeting ID JSON_FILE]... [--audio ID CONTENT_TYPE FILE]...

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "support/fake_meeting_service.hpp"

using namespace kasmo;

int main(int argc, char** argv) {
  testing::FakeMeetingService service;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--meeting" && i + 2 < argc) {
      auto text = read_file(argv[i + 2]);
      auto value = text ? parse_json(*text) : Result<Json>(fail(text.error()));
      if (!value) {
        std::fprintf(stderr, "fake-meeting-service: %s: %s\n", argv[i + 2], value.error().text().c_str());
        return 2;
      }
      service.set_meeting(argv[i + 1], std::move(*value));
      i += 2;
    } else if (option == "--audio" && i + 3 < argc) {
      auto bytes = read_file(argv[i + 3]);
      if (!bytes) {
        std::fprintf(stderr, "fake-meeting-service: %s: %s\n", argv[i + 3], bytes.error().text().c_str());
        return 2;
      }
      service.set_audio(argv[i + 1], argv[i + 2], std::move(*bytes));
      i += 3;
    } else {
      std::fprintf(stderr,
                   "usage: fake-meeting-service [--meeting ID JSON_FILE]... [--audio ID CONTENT_TYPE FILE]...\n");
      return 2;
    }
  }
  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  int signal = 0;
  sigwait(&ending, &signal);
  return 0;
}
