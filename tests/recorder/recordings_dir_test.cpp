#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "recorder/recordings_dir.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

TEST(RecordingsDir, OnlyANameDirectlyInTheFolderPassesAsWritten) {
  const fs::path folder = "/home/u/.local/share/io.kasmo.desktop/recordings";
  struct Case {
    std::string_view path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/home/u/.local/share/io.kasmo.desktop/recordings/kasmo-20260101-080000.wav", "kasmo-20260101-080000.wav"},
      {"//home/u/./.local/share/io.kasmo.desktop/recordings//x.wav", "x.wav"},  // empty and "." parts ignored
      {"/home/u/.local/share/io.kasmo.desktop/recordings/x.wav/", "x.wav"},
      {"/home/u/.local/share/io.kasmo.desktop/recordings/a\\b.wav", "a\\b.wav"},  // "\" is part of a name
      {"/home/u/.local/share/io.kasmo.desktop/recordings/.wav", ".wav"},          // the extension is not looked at
      // "\" does not separate: a relative name, or a name in the folder's parent.
      {"\\home\\u\\.local\\share\\io.kasmo.desktop\\recordings\\x.wav", std::nullopt},
      {"/home/u/.local/share/io.kasmo.desktop/recordings\\x.wav", std::nullopt},
      {"\\home\\u\\.local\\share\\io.kasmo.desktop\\recordings/x.wav", std::nullopt},
      // Not directly in the folder: in a sub-folder (or a link to one).
      {"/home/u/.local/share/io.kasmo.desktop/recordings/sub/x.wav", std::nullopt},
      // The folder itself: its own entry, which opening and deleting refuse as a folder.
      {"/home/u/.local/share/io.kasmo.desktop/recordings", "."},
      {"/home/u/.local/share/io.kasmo.desktop/recordings/", "."},
      {"/home/u/.local/share/io.kasmo.desktop/recordings/.", "."},
      // Climbing out.
      {"/home/u/.local/share/io.kasmo.desktop/recordings/..", std::nullopt},
      {"/home/u/.local/share/io.kasmo.desktop/recordings/../settings.json", std::nullopt},
      {"/home/u/.local/share/io.kasmo.desktop/recordings/a/../../x", std::nullopt},
      // Elsewhere.
      {"/home/u/.local/share/io.kasmo.desktop/recordings-old/x.wav", std::nullopt},  // sibling with the same prefix
      {"/home/u/.local/share/io.kasmo.desktop/Recordings/x.wav", std::nullopt},      // letter case counts
      {"home/u/.local/share/io.kasmo.desktop/recordings/x.wav", std::nullopt},       // relative
      {"./home/u/.local/share/io.kasmo.desktop/recordings/x.wav", std::nullopt},
      {"/tmp/x.wav", std::nullopt},
      {"x.wav", std::nullopt},
      {"", std::nullopt},
      // NUL: the system would see less than what was checked.
      {"/home/u/.local/share/io.kasmo.desktop/recordings/x.wav\0.txt"sv, std::nullopt},
      {"/home/u/.local/share/io.kasmo.desktop/recordings\0/x.wav"sv, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(name_in_folder(folder, c.path), c.name) << ::testing::PrintToString(c.path);

  // The folder is compared by its components too; a relative one admits nothing.
  EXPECT_EQ(name_in_folder("/data/./recordings/", "/data/recordings/x.wav"), "x.wav");
  EXPECT_EQ(name_in_folder("recordings", "recordings/x.wav"), std::nullopt);
}

TEST(RecordingsDir, TheCheckedPathIsTheFolderJoinedWithTheName) {
  const CheckedRecordingPath p{"/data/recordings", "a\\b.wav"};
  EXPECT_EQ(p.full(), fs::path("/data/recordings/a\\b.wav"));
}

// open_recording in a real folder: a regular file opens with its size; a
// folder, a FIFO, links and a missing file give the system's text.
class OpenRecordingTest : public ::testing::Test {
 protected:
  OpenRecordingTest() {
    fs::create_directories(folder());
    std::ofstream(folder() / "a.wav", std::ios::binary) << std::string(1234, 'x');
    std::ofstream(dir_.path() / "outside.wav", std::ios::binary) << "outside";
  }
  fs::path folder() const { return dir_.path() / "recordings"; }
  CheckedRecordingPath at(std::string name) const { return {folder(), std::move(name)}; }

  testing::TempDir dir_;
};

TEST_F(OpenRecordingTest, ARegularFileOpensWithItsSizeForBlockingReads) {
  auto r = open_recording(at("a.wav"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size, 1234u);
  const int flags = ::fcntl(r->fd.get(), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(r->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  char buf[2000];
  EXPECT_EQ(::read(r->fd.get(), buf, sizeof buf), 1234);
}

TEST_F(OpenRecordingTest, AnythingButARegularFileIsRefused) {
  fs::create_directory(folder() / "folder.wav");
  fs::create_symlink(dir_.path() / "outside.wav", folder() / "link.wav");
  fs::create_symlink("a.wav", folder() / "samedir-link.wav");
  fs::create_directory_symlink(dir_.path(), folder() / "linkdir");
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"folder.wav", "Is a directory"},
      {"link.wav", "Too many levels of symbolic links"},
      {"samedir-link.wav", "Too many levels of symbolic links"},
      {"linkdir", "Too many levels of symbolic links"},
      {"missing.wav", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = open_recording(at(c.name));
    EXPECT_EQ(r ? "<opened>" : r.error().text(), c.error) << c.name;
  }
  // The recordings folder missing altogether.
  auto r = open_recording({dir_.path() / "none", "a.wav"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory");
}

TEST_F(OpenRecordingTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const fs::path fifo = folder() / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opening = std::async(std::launch::async, [&] { return open_recording(at("fifo.wav")); });
  if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "opening a FIFO blocks";
    // A writer lets the blocked open return, so that the test can end.
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    opening.wait();
    return;
  }
  auto r = opening.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid argument");
}

TEST_F(OpenRecordingTest, RemovingTakesTheNameNeverALinksTarget) {
  fs::create_symlink(dir_.path() / "outside.wav", folder() / "link.wav");
  fs::create_directory(folder() / "folder.wav");
  ASSERT_TRUE(remove_recording(at("link.wav")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "link.wav")));
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "outside.wav"));
  auto dir = remove_recording(at("folder.wav"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(folder() / "folder.wav"));
  ASSERT_TRUE(remove_recording(at("a.wav")));
  EXPECT_FALSE(fs::exists(folder() / "a.wav"));
  auto again = remove_recording(at("a.wav"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace kasmo
