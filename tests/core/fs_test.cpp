#include <unistd.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/file_size_limit.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kasmo-fs-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(TempDir, ReplaceWritesNewContentAndLeavesNoTemporaryFile) {
  auto p = dir_ / "f.json";
  ASSERT_TRUE(write_file_replace(p, "old").has_value());
  ASSERT_TRUE(write_file_replace(p, "new content").has_value());
  EXPECT_EQ(*read_file(p), "new content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TempDir, WriteFailingPartWayKeepsTheOldFile) {
  auto p = dir_ / "settings.json";
  ASSERT_TRUE(write_file_replace(p, "old").has_value());
  // A file size limit makes the write stop part-way, as a full disk would.
  Result<void> r;
  {
    testing::ScopedFileSizeLimit limit(16);
    r = write_file_replace(p, std::string(4096, 'x'));
  }

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "File too large");
  EXPECT_EQ(*read_file(p), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TempDir, ReadMissingFileNamesTheSystemError) {
  auto r = read_file(dir_ / "none");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace kasmo
