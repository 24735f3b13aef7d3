// Smoke tests of the Linux opener and host name.

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api/service_fixture.hpp"
#include "platform/host_name.hpp"
#include "platform/opener.hpp"

namespace kasmo {
namespace {

using testing::ScopedEnv;

// Reads the whole file as bytes; a file that does not exist yields an empty string, because the
// stream then gives no characters.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The script writes its argument count and then each argument, each followed by '|', into the log.
// So "1|…|" proves exactly one argument arrived. When XDG_OPEN_STATUS is set, it becomes the
// script's exit status.
TEST(LinuxOpener, HandsTheAddressOrTheFoldersFileAddressToXdgOpenAsOneArgument) {
  testing::TempDir dir;
  const auto log = dir.path() / "args";
  const auto script = dir.path() / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << log.string()
                        << "'\n[ -n \"$XDG_OPEN_STATUS\" ] && exit \"$XDG_OPEN_STATUS\"\nexit 0\n";
  // The script must be executable, and PATH is then narrowed to this directory so the opener can
  // only find this xdg-open.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", dir.path().string());

  auto opener = make_system_opener();
  // The URL carries spaces, a semicolon, command substitution, backticks and both quote kinds. A
  // shell reading it would split the argument or create "pwned".
  const std::string url = "https://app.example/a b;$(touch " + (dir.path() / "pwned").string() + ")&x=`id`'\"";
  ASSERT_TRUE(opener->open_url(url));
  EXPECT_EQ(read(log), "1|" + url + "|");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));

  // Without a file manager on the bus, the folder is opened as a file address,
  // so a name starting with '-' is no option; a relative path is refused.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", (dir.path() / "no-bus").string().insert(0, "unix:path="));
  ASSERT_TRUE(opener->reveal("/srv/-n rec/a.wav"));
  EXPECT_EQ(read(log), "1|file:///srv/-n%20rec|");
  // With the log gone, the next check can tell whether the script ran at all.
  std::filesystem::remove(log);
  EXPECT_FALSE(opener->reveal("-n/a.wav"));
  EXPECT_FALSE(std::filesystem::exists(log));

  ScopedEnv status("XDG_OPEN_STATUS", std::string("3"));
  auto failed = opener->open_url("https://app.example/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "xdg-open exited with status 3");

  // Nothing in the shown code puts an xdg-open in this path, so the start itself fails.
  ScopedEnv nowhere("PATH", (dir.path() / "empty").string());
  auto missing = opener->open_url("https://app.example/");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("xdg-open: ")) << missing.error().text();
}

TEST(LinuxHostName, IsTheSystemsName) {
  // The buffer is zeroed and its last byte is never written, so the name stays NUL-terminated even
  // when gethostname cuts it short.
  char expected[256] = {};
  ::gethostname(expected, sizeof expected - 1);
  auto name = make_system_host_name()->get();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, expected);
}

}  // namespace
}  // namespace kasmo
