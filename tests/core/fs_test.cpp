/*
 * Tests the file helpers from core/fs.hpp, each test in a fresh temporary folder: replacing a
 * file's content with write_file_replace, reading it with read_file, and creating, naming and
 * lock-probing files through UnnamedLockedFile, try_lock_file and still_names. The replace tests
 * check the new content, the kept mode and the sorted list of names in the folder after each
 * write; the name list is what shows that no temporary file was left behind. The lock tests open
 * the folder with O_PATH and name entries relative to that descriptor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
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
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/kasmo-fs-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // Gives the folder's own mode back to owner_all first, so that remove_all can list and delete
    // its entries whatever mode a test left on it.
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
  // After two writes, exactly one entry means the replace left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Fs, WriteFailingPartWayKeepsTheOldFile) {
  auto p = dir_ / "settings.json";
  ASSERT_TRUE(write_file_replace(p, "old").has_value());
  // A file size limit makes the write stop part-way, as a full disk would.
  Result<void> r;
  {
    // The 16-byte limit lasts only for this block, so the read and the teardown that follow are
    // not limited by it.
    testing::ScopedFileSizeLimit limit(16);
    r = write_file_replace(p, std::string(4096, 'x'));
  }

  ASSERT_FALSE(r.has_value());
  // The text is the system message for the size-limit failure, not one made up by the code under
  // test.
  EXPECT_EQ(r.error().text(), "File too large");
  EXPECT_EQ(*read_file(p), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Every file name under `dir`, to show that no temporary file is left behind.
std::vector<std::string> names_under(const fs::path& dir) {
  // Paths are relative to dir, so the lists taken before and after a write compare equal whatever
  // the temporary folder's name is.
  std::vector<std::string> out;
  // Links are listed as links: without follow_directory_symlink the iterator does not descend
  // through them.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file's permission bits in octal, as `ls -l` users read them.
std::string mode_of(const fs::path& p) {
  // permissions() holds only permission bits, so owner read and write prints as "600".
  return fmt::format("{:o}", static_cast<unsigned>(fs::status(p).permissions()));
}

// Each case builds a chain of links, writes through its first link, then checks that every link is
// still a link, that the final file got the content and kept mode 600, and that no other name
// appeared.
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
    // Rebuilt for each case, so the links of one case do not collide with the next.
    fs::remove_all(dir_ / "conf");
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "conf");
    // deep is made in every case, so the chain case's last target has a folder to land in.
    fs::create_directories(dir_ / "data" / "deep");
    for (const auto& l : c.links) {
      std::string target = l.target;
      // For example "@/data/real.json" becomes the test folder followed by "/data/real.json".
      if (target.starts_with('@')) target = dir_.string() + target.substr(1);
      fs::create_symlink(target, dir_ / l.at);
    }
    const fs::path end = dir_ / c.end;
    if (c.end_exists) {
      ASSERT_TRUE(write_file_replace(end, "old").has_value());
      // A mode other than the one a new file would get, so the check below shows the replace kept
      // the target's bits.
      fs::permissions(end, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Taken after the links and the end file exist, so only names added by the write itself show
    // up as a difference.
    const auto names_before = names_under(dir_);

    auto r = write_file_replace(dir_ / c.links.front().at, "new");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Had the link itself been replaced by a regular file, this would fail.
    for (const auto& l : c.links) EXPECT_TRUE(fs::is_symlink(dir_ / l.at)) << l.at;
    EXPECT_EQ(*read_file(end), "new");
    EXPECT_EQ(*read_file(dir_ / c.links.front().at), "new");
    auto names_after = names_under(dir_);
    if (c.end_exists) {
      EXPECT_EQ(mode_of(end), "600");
    } else {
      // In the dangling case the write creates the target, so data/new.json is the one new name
      // allowed.
      std::erase(names_after, end.lexically_relative(dir_).string());
    }
    EXPECT_EQ(names_after, names_before);
  }
}

// a.json and b.json point at each other, so following the chain never ends in a file.
TEST_F(Fs, ReplaceThroughALinkLoopFailsAndWritesNothing) {
  fs::create_symlink("b.json", dir_ / "a.json");
  fs::create_symlink("a.json", dir_ / "b.json");
  auto r = write_file_replace(dir_ / "a.json", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Too many levels of symbolic links");
  // No temporary file was created and no link was replaced.
  EXPECT_EQ(names_under(dir_), (std::vector<std::string>{"a.json", "b.json"}));
}

TEST_F(Fs, ReplaceKeepsThePermissionBits) {
  struct UmaskFor {
    // The old mask is restored by the destructor when the test ends, even on a failed assertion.
    mode_t old = ::umask(022);
    ~UmaskFor() { ::umask(old); }
  } umask_for_this_test;
  // Includes a read-only mode, 0444, and an executable one, 0755.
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
  // With the 022 mask set above this is fixed: 0666 with 022 cleared gives 644.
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
  // The system message for a missing file.
  EXPECT_EQ(r.error().text(), "No such file or directory");
}

// Names in the folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // Only the folder's own entries, not those below it, unlike names_under.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Fs, ANewFileHoldsItsLockBeforeItHasANameAndNeverTakesAnExistingOne) {
  using Make = std::expected<UnnamedLockedFile, int> (*)(const fs::path&, mode_t);
  // Both factories share one signature and report failure as an errno value.
  const std::pair<const char*, Make> ways[] = {{"without a name", &UnnamedLockedFile::create},
                                               {"through a hidden name", &UnnamedLockedFile::create_hidden}};
  for (const auto& [what, make] : ways) {
    SCOPED_TRACE(what);
    // Remade for each way, so names left by the first way do not show up in the second.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    { std::ofstream(dir_ / "taken.wav") << "older"; }
    // try_lock_file and still_names look names up relative to this descriptor.
    UniqueFd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

    auto file = make(dir_, 0666);
    // In the loop below, held means another descriptor already holds a conflicting lock; with no
    // name yet, only taken.wav is listed and it must not be held.
    ASSERT_TRUE(file) << std::strerror(file.error());
    // Whatever name it has meanwhile is locked from the start.
    for (const auto& name : names_in(dir_))
      EXPECT_EQ(try_lock_file(dir.get(), name, LOCK_SH).held, name != "taken.wav") << name;

    // Naming must never overwrite: the existing file keeps its 5 bytes, "older".
    auto refused = file->take_name("taken.wav");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EEXIST);
    EXPECT_EQ(fs::file_size(dir_ / "taken.wav"), 5u);

    // Afterwards only the two names remain, so no hidden name is left over.
    ASSERT_TRUE(file->take_name("new.wav"));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"new.wav", "taken.wav"}));
    UniqueFd fd = file->release();
    // The released descriptor still holds the lock; a shared try being refused shows that lock is
    // exclusive.
    EXPECT_TRUE(try_lock_file(dir.get(), "new.wav", LOCK_SH).held);
    EXPECT_TRUE(try_lock_file(dir.get(), "new.wav", LOCK_EX).held);

    // Closed, it is free to anyone, with its final size.
    ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
    // Closing the last descriptor drops the lock.
    fd.reset();
    // This time the file is opened and the lock is taken, so held is false, and its status shows
    // the 3 bytes written.
    auto locked = try_lock_file(dir.get(), "new.wav", LOCK_EX);
    ASSERT_TRUE(locked.fd);
    EXPECT_FALSE(locked.held);
    EXPECT_EQ(locked.status.st_size, 3);
    // still_names compares the name's current entry with the open file; after the rename the old
    // name no longer leads to it.
    EXPECT_TRUE(still_names(dir.get(), "new.wav", locked.fd.get()));
    fs::rename(dir_ / "new.wav", dir_ / "moved.wav");
    EXPECT_FALSE(still_names(dir.get(), "new.wav", locked.fd.get()));

    // One that never gets a name leaves nothing behind.
    (void)make(dir_, 0666);
    // The file made just above without a name leaves no entry behind.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"moved.wav", "taken.wav"}));
  }
}

// Only "file" is opened: the link, folder, fifo and missing name each give no descriptor and are
// never reported as held.
TEST_F(Fs, OnlyARegularFileIsOpenedToTryItsLock) {
  { std::ofstream(dir_ / "file") << "x"; }
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  UniqueFd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Held by another open file: even the link to it is not followed.
  UniqueFd holder(::open((dir_ / "file").c_str(), O_RDONLY | O_CLOEXEC));
  // An exclusive lock through another descriptor, so a shared try on the file itself must report
  // it held.
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  // "link" names the locked file, yet is reported not held, so try_lock_file does not follow the
  // link.
  for (const char* name : {"link", "folder", "fifo", "missing"}) {
    auto r = try_lock_file(dir.get(), name, LOCK_SH);
    EXPECT_FALSE(r.fd) << name;
    EXPECT_FALSE(r.held) << name;
  }
  EXPECT_TRUE(try_lock_file(dir.get(), "file", LOCK_SH).held);
}

}  // namespace
}  // namespace kasmo
