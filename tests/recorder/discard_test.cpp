// `discard_recording` through the dispatcher, against paths that try to reach
// files outside the recordings folder: each case runs among decoys outside the
// folder and look-alike names in the working directory, which must all survive.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "recorder/recorder.hpp"
#include "recorder/recordings_dir.hpp"
#include "support/call.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;
using testing::call_command;

// Makes `dir` the working directory for the life of the scope.
class ScopedChdir {
 public:
  explicit ScopedChdir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  fs::path saved_;
};

// `path` with every "/" written as "\".
std::string backslashed(const fs::path& path) {
  std::string s = path.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

void put(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(32044, '\0');
}

class Discard : public ::testing::Test {
 protected:
  Discard() { app_.manage(std::make_shared<Recorder>()); }

  fs::path folder() { return *recordings_dir(app_); }
  // The command's answer: "" for null, else the error text.
  std::string discard(std::string_view path) {
    JsonWriter w;
    w.begin_object().field("path", path).end_object();
    auto a = call_command(app_, "discard_recording", w.take());
    EXPECT_TRUE(a.handled);
    if (a.ok) return a.json == "null" ? "" : "<value " + a.json + ">";
    auto text = parse_json(a.json);
    return text && text->is_string() ? text->as_string() : "<not a text " + a.json + ">";
  }
  // Whether a file, folder or link (not followed) is at `path`.
  static bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  }

  testing::ScopedXdgHome home_;
  testing::HeadlessApp app_;
};

TEST_F(Discard, OnlyAFileDirectlyInTheFolderIsDeletedNeverAnythingElse) {
  const fs::path rec = folder();
  const fs::path parent = rec.parent_path();
  const fs::path outside = home_.root() / "outside";
  const fs::path cwd = home_.root() / "cwd";

  // In the folder.
  put(rec / "a.wav");
  put(rec / "keep.wav");
  put(rec / "back\\slash.wav");  // "\" is a character of the name
  put(rec / "sub" / "x.wav");
  fs::create_directories(rec / "folder.wav");
  // Outside it: the decoys.
  put(outside / "a.wav");
  put(outside / "x.wav");
  put(outside / "target.wav");
  put(parent / "x");
  put(parent / "recordings\\a.wav");  // what "<folder>\a.wav" names on Linux
  put(fs::path(rec.string() + "-old") / "x.wav");
  fs::create_directory_symlink(outside, rec / "linkdir");
  fs::create_symlink(outside / "target.wav", rec / "linkfile.wav");
  // Look-alikes in the working directory: a name that is the whole path with
  // backslashes, and a relative tree mirroring the folder.
  put(cwd / backslashed(rec / "a.wav"));
  put(cwd / rec.relative_path() / "a.wav");
  put(cwd / "recordings" / "a.wav");
  ScopedChdir in_cwd(cwd);

  std::set<fs::path> survivors = {
      rec / "a.wav",
      rec / "keep.wav",
      rec / "back\\slash.wav",
      rec / "sub" / "x.wav",
      rec / "folder.wav",
      rec / "linkdir",
      rec / "linkfile.wav",
      outside / "a.wav",
      outside / "x.wav",
      outside / "target.wav",
      parent / "x",
      parent / "recordings\\a.wav",
      fs::path(rec.string() + "-old") / "x.wav",
      cwd / backslashed(rec / "a.wav"),
      cwd / rec.relative_path() / "a.wav",
      cwd / "recordings" / "a.wav",
  };

  const std::string dir = rec.string();
  using namespace std::string_literals;
  struct Case {
    std::string path;
    std::string error;  // "": null, and `gone` is deleted
    fs::path gone;
  };
  const Case cases[] = {
      // Backslashes are not separators: these name other files, never the recording.
      {backslashed(rec / "a.wav"), "invalid path", {}},
      {dir + "\\a.wav", "invalid path", {}},
      {backslashed(rec) + "/a.wav", "invalid path", {}},
      // Climbing out, a sibling, another letter case.
      {dir + "/../x", "invalid path", {}},
      {dir + "/../recordings/keep.wav", "invalid path", {}},
      {dir + "/..", "invalid path", {}},
      {dir + "-old/x.wav", "invalid path", {}},
      {parent.string() + "/Recordings/a.wav", "invalid path", {}},
      // Through a linked folder, or into a real sub-folder.
      {dir + "/linkdir/x.wav", "invalid path", {}},
      {dir + "/linkdir/../outside/a.wav", "invalid path", {}},
      {dir + "/sub/x.wav", "invalid path", {}},
      // The folder itself: inside, and refused as a folder.
      {dir, "Is a directory", {}},
      {dir + "/", "Is a directory", {}},
      {dir + "/.", "Is a directory", {}},
      // NUL: the system would see a shorter name.
      {dir + "/keep.wav\0.txt"s, "invalid path", {}},
      {dir + "\0/keep.wav"s, "invalid path", {}},
      // Relative paths, whatever the working directory holds.
      {rec.relative_path().string() + "/a.wav", "invalid path", {}},
      {"recordings/a.wav", "invalid path", {}},
      {"a.wav", "invalid path", {}},
      {"", "invalid path", {}},
      // Names directly in the folder: the system's errors, or deleted.
      {dir + "/folder.wav", "Is a directory", {}},
      {dir + "/missing.wav", "No such file or directory", {}},
      {dir + "/linkfile.wav", "", rec / "linkfile.wav"},  // the link goes, its target stays
      {dir + "/linkdir", "", rec / "linkdir"},
      {dir + "/back\\slash.wav", "", rec / "back\\slash.wav"},
      {"/" + dir + "//./a.wav", "", rec / "a.wav"},
      {dir + "/a.wav", "No such file or directory", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    EXPECT_EQ(discard(c.path), c.error);
    if (!c.gone.empty()) {
      EXPECT_FALSE(present(c.gone)) << c.gone;
      survivors.erase(c.gone);
    }
    for (auto it = survivors.begin(); it != survivors.end();) {
      if (present(*it)) {
        ++it;
        continue;
      }
      ADD_FAILURE() << *it << " was deleted";
      it = survivors.erase(it);  // reported once
    }
  }
  EXPECT_TRUE(fs::is_regular_file(outside / "target.wav"));
  EXPECT_EQ(fs::current_path(), cwd);
}

TEST_F(Discard, AMissingFolderGivesTheSystemsDeletionError) {
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(discard((folder() / "kasmo-20260101-080000.wav").string()), "No such file or directory");
  EXPECT_FALSE(fs::exists(folder()));  // never created here
}

}  // namespace
}  // namespace kasmo
