/*
 * Tests split_path under POSIX rules: only "/" separates, empty and "." names are dropped, ".." is
 * kept unresolved, a leading slash makes the path absolute with root "/", and backslashes or drive
 * letters are ordinary characters.
 */
#include <gtest/gtest.h>

#include "platform/path_rules.hpp"

namespace kasmo {
namespace {

TEST(PathRules, LinuxSplitsOnSlashOnly) {
  struct Case {
    std::string_view path;
    bool absolute;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"/a//b/./c/", true, {"a", "b", "c"}},
      {"//a", true, {"a"}},
      {"/", true, {}},
      {"/a/../b", true, {"a", "..", "b"}},  // nothing is resolved
      {"a/b", false, {"a", "b"}},
      {"./a", false, {"a"}},
      {"\\a\\b", false, {"\\a\\b"}},  // "\" is an ordinary character
      {"C:\\x", false, {"C:\\x"}},
      {"/a\\b/c", true, {"a\\b", "c"}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    const PathComponents p = split_path(c.path);
    EXPECT_EQ(p.absolute, c.absolute) << c.path;
    // The root is "/" exactly when the path is absolute, even for "//a".
    EXPECT_EQ(p.root, c.absolute ? "/" : "") << c.path;
    EXPECT_EQ(p.names, c.names) << c.path;
  }
}

}  // namespace
}  // namespace kasmo
