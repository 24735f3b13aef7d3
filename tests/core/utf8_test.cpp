#include <gtest/gtest.h>

#include "core/utf8.hpp"

namespace kasmo {
namespace {

TEST(Utf8, LossyReplacesEachIllFormedStretchOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain çğ 🎙", "plain çğ 🎙"},
      {"pc-\xff\xc3\xa7", "pc-\uFFFDç"},
      {"a\xe2\x82z", "a\uFFFDz"},              // cut short: one replacement
      {"\xf0\x9f\x8e", "\uFFFD"},              // cut short at the end
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate's bytes stand alone
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  for (const auto& c : cases) EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
}

}  // namespace
}  // namespace kasmo
