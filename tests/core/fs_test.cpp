#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/file_size_limit.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;

class Fs : public ::testing::Test {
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

TEST_F(Fs, ReplaceWritesNewContentAndLeavesNoTemporaryFile) {
  auto p = dir_ / "f.json";
  ASSERT_TRUE(write_file_replace(p, "old").has_value());
  ASSERT_TRUE(write_file_replace(p, "new content").has_value());
  EXPECT_EQ(*read_file(p), "new content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Fs, WriteFailingPartWayKeepsTheOldFile) {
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

// Every file name under `dir`, to show that no temporary file is left behind.
std::vector<std::string> names_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file's permission bits in octal, as `ls -l` users read them.
std::string mode_of(const fs::path& p) {
  return fmt::format("{:o}", static_cast<unsigned>(fs::status(p).permissions()));
}

TEST_F(Fs, ReplaceWritesThroughSymbolicLinks) {
  struct Link {
    const char* at;      // under the test folder
    std::string target;  // as stored in the link; "@" stands for the test folder
  };
  struct Case {
    const char* name;
    std::vector<Link> links;  // the first is the path written
    const char* end;          // the file the chain finally names
    bool end_exists;
  };
  const Case cases[] = {
      {"relative, same folder", {{"conf/f.json", "real.json"}}, "conf/real.json", true},
      {"relative, other folder", {{"conf/f.json", "../data/real.json"}}, "data/real.json", true},
      {"absolute", {{"conf/f.json", "@/data/real.json"}}, "data/real.json", true},
      // the second link is relative to its own folder, not to the first link's
      {"chain of two",
       {{"conf/f.json", "../data/mid.json"}, {"data/mid.json", "deep/real.json"}},
       "data/deep/real.json",
       true},
      {"dangling", {{"conf/f.json", "../data/new.json"}}, "data/new.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "conf");
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "conf");
    fs::create_directories(dir_ / "data" / "deep");
    for (const auto& l : c.links) {
      std::string target = l.target;
      if (target.starts_with('@')) target = dir_.string() + target.substr(1);
      fs::create_symlink(target, dir_ / l.at);
    }
    const fs::path end = dir_ / c.end;
    if (c.end_exists) {
      ASSERT_TRUE(write_file_replace(end, "old").has_value());
      fs::permissions(end, fs::perms::owner_read | fs::perms::owner_write);
    }
    const auto names_before = names_under(dir_);

    auto r = write_file_replace(dir_ / c.links.front().at, "new");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    for (const auto& l : c.links) EXPECT_TRUE(fs::is_symlink(dir_ / l.at)) << l.at;
    EXPECT_EQ(*read_file(end), "new");
    EXPECT_EQ(*read_file(dir_ / c.links.front().at), "new");
    auto names_after = names_under(dir_);
    if (c.end_exists) {
      EXPECT_EQ(mode_of(end), "600");
    } else {
      std::erase(names_after, end.lexically_relative(dir_).string());
    }
    EXPECT_EQ(names_after, names_before);
  }
}

TEST_F(Fs, ReplaceThroughALinkLoopFailsAndWritesNothing) {
  fs::create_symlink("b.json", dir_ / "a.json");
  fs::create_symlink("a.json", dir_ / "b.json");
  auto r = write_file_replace(dir_ / "a.json", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Too many levels of symbolic links");
  EXPECT_EQ(names_under(dir_), (std::vector<std::string>{"a.json", "b.json"}));
}

TEST_F(Fs, ReplaceKeepsThePermissionBits) {
  struct UmaskFor {
    mode_t old = ::umask(022);
    ~UmaskFor() { ::umask(old); }
  } umask_for_this_test;
  for (auto mode : {0600, 0640, 0444, 0755}) {
    auto p = dir_ / fmt::format("f{:o}.json", mode);
    ASSERT_TRUE(write_file_replace(p, "old").has_value());
    fs::permissions(p, static_cast<fs::perms>(mode));
    ASSERT_TRUE(write_file_replace(p, "new").has_value());
    EXPECT_EQ(mode_of(p), fmt::format("{:o}", mode));
    EXPECT_EQ(*read_file(p), "new");
  }
  // A new file takes the usual default.
  ASSERT_TRUE(write_file_replace(dir_ / "fresh.json", "x").has_value());
  EXPECT_EQ(mode_of(dir_ / "fresh.json"), "644");
}

TEST_F(Fs, ReadRefusesWhatIsNotARegularFile) {
  struct Case {
    fs::path path;
    const char* error;
  };
  const Case cases[] = {
      {dir_, "Is a directory"},
      {"/dev/null", "not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = read_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text(), c.error) << c.path;
  }
}

TEST_F(Fs, ReadMissingFileNamesTheSystemError) {
  auto r = read_file(dir_ / "none");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace kasmo
