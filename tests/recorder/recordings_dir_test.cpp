#include <gtest/gtest.h>

#include "recorder/recordings_dir.hpp"

namespace kasmo {
namespace {

using namespace std::string_view_literals;

TEST(RecordingsDir, InsideIsComponentByComponentAsWritten) {
  const std::filesystem::path folder = "/home/u/.local/share/io.kasmo.desktop/recordings";
  struct Case {
    std::string_view path;
    bool inside;
  };
  const Case cases[] = {
      {"/home/u/.local/share/io.kasmo.desktop/recordings/kasmo-20260101-080000.wav", true},
      {"/home/u/.local/share/io.kasmo.desktop/recordings/sub/x.wav", true},
      {"//home/u/./.local/share/io.kasmo.desktop/recordings//x.wav", true},  // empty and "." parts ignored
      {"\\home\\u\\.local\\share\\io.kasmo.desktop\\recordings\\x.wav", true},
      {"/home/u/.local/share/io.kasmo.desktop/recordings", true},  // the folder itself: deleting it fails later
      {"/home/u/.local/share/io.kasmo.desktop/recordings-old/x.wav", false},  // sibling with the same prefix
      {"/home/u/.local/share/io.kasmo.desktop/Recordings/x.wav", false},      // letter case counts
      {"home/u/.local/share/io.kasmo.desktop/recordings/x.wav", false},       // relative
      {"/home/u/.local/share/io.kasmo.desktop/recordings/../settings.json", false},
      {"/home/u/.local/share/io.kasmo.desktop/recordings/a/../../x", false},
      {"/tmp/x.wav", false},
      {"/home/u/.local/share/io.kasmo.desktop/recordings/x.wav\0.txt"sv, false},  // NUL: the system sees less
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_inside(folder, c.path), c.inside) << c.path;
}

}  // namespace
}  // namespace kasmo
