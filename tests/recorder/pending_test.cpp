/*
 * Tests the pending-recordings scan of the recordings folder, using a headless app that manages a
 * Recorder under a per-test XDG home. Helper methods create zero-filled files, mark one file as
 * the active recording, and read the scan's result either as exact JSON or as bare names. The
 * cases check four things. Qualifying .wav files are listed in descending name order with their
 * byte counts and seconds, and short ones are deleted. The active file and files another writer
 * still holds open are skipped. Short links go without their targets. discard_recording refuses
 * paths outside the folder.
 */
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "recorder/commands.hpp"
#include "recorder/pending.hpp"
#include "recorder/recordings_dir.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;

// home_ is declared before app_, so the scoped XDG home is in place before the app is built and is
// torn down after it. The constructor registers a default Recorder whose state the scan and
// discard read.
class Pending : public ::testing::Test {
 protected:
  Pending() { app_.manage(std::make_shared<Recorder>()); }

  fs::path folder() { return *recordings_dir(app_); }
  // Creates the folder on demand and writes `bytes` zero bytes in binary mode. The temporary
  // ofstream is flushed and closed at the end of the statement, before the path is returned for
  // recording() or a discard.
  fs::path put(const std::string& name, std::size_t bytes) {
    fs::create_directories(folder());
    std::ofstream(folder() / name, std::ios::binary) << std::string(bytes, '\0');
    return folder() / name;
  }
  // Marks `path` as the file being recorded (a recording without threads).
  void recording(const fs::path& path) {
    // The recording has only a stop flag, a clock and a path, with no capture threads or writer.
    // That is enough for the scan to know which file is in use.
    auto rec = std::make_unique<ActiveRecording>();
    rec->stop_flag = std::make_shared<std::atomic<bool>>(false);
    rec->clock = std::make_shared<RecordingClock>(steady_time());
    rec->path = path;
    // The active slot is assigned while holding recorder.lock, so the write is ordered with any
    // reader that takes the same mutex.
    auto& recorder = app_.state<Recorder>();
    std::lock_guard guard(recorder.lock);
    recorder.active = std::move(rec);
  }
  // Serializes with write_json so that tests compare the exact field order: path, name without
  // extension, bytes, seconds.
  std::string listing() {
    auto list = pending_recordings(app_);
    EXPECT_TRUE(list);
    JsonWriter w;
    write_json(w, *list);
    return w.take();
  }
  // If the call failed, value_or yields an empty list after EXPECT_TRUE has already recorded the
  // failure.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto list = pending_recordings(app_);
    EXPECT_TRUE(list);
    for (const auto& p : list.value_or(std::vector<PendingRecording>{})) out.push_back(p.name);
    return out;
  }

  testing::ScopedXdgHome home_;
  testing::HeadlessApp app_;
};

// A missing folder and an empty one both list as an empty array, so a missing folder is not an
// error.
TEST_F(Pending, MissingOrEmptyFolderListsNothing) {
  EXPECT_EQ(listing(), "[]");
  fs::create_directories(folder());
  EXPECT_EQ(listing(), "[]");
}

TEST_F(Pending, ListsLongWavFilesNewestFirstAndDeletesShortOnes) {
  struct File {
    const char* name;
    std::size_t bytes;
    bool listed;
    bool kept;
  };
  // Worked numbers from the expected JSON: 32044 bytes lists as 1.0 s and 64044 as 2.0 s. So 32043
  // is under one second and is deleted, along with the 44-byte and 10-byte files. talk.WAV,
  // talk.wav.bak, noextension and .wav are neither listed nor touched.
  const File files[] = {
      {"kasmo-20260102-080000.wav", 32044, true, true},
      {"kasmo-20260101-230000.wav", 64044, true, true},
      {"kasmo-20260101-220000.wav", 32043, false, false},  // below one second
      {"header-only.wav", 44, false, false},
      {"tiny.wav", 10, false, false},
      {"talk.WAV", 10, false, true},
      {"talk.wav.bak", 10, false, true},
      {".wav", 10, false, true},
      {"noextension", 10, false, true},
  };
  for (const auto& f : files) put(f.name, f.bytes);
  fs::create_directories(folder() / "folder.wav");  // size 0: a deletion is tried and fails

  const std::string dir = folder().string();
  // The 0102 file comes before 0101-230000, which is descending name order. For both rows, seconds
  // equals (bytes - 44) / 32000.
  EXPECT_EQ(listing(),
            R"([{"path":")" + dir +
                R"(/kasmo-20260102-080000.wav","name":"kasmo-20260102-080000","bytes":32044,"seconds":1.0},)" +
                R"({"path":")" + dir +
                R"(/kasmo-20260101-230000.wav","name":"kasmo-20260101-230000","bytes":64044,"seconds":2.0}])");
  // The scan inside listing() performs the deletions, so existence is checked only after it has
  // run.
  for (const auto& f : files) EXPECT_EQ(fs::exists(folder() / f.name), f.kept) << f.name;
  EXPECT_TRUE(fs::is_directory(folder() / "folder.wav"));
}

TEST_F(Pending, TheFileBeingRecordedIsNeverListedNorDeleted) {
  put("kasmo-20260101-080000.wav", 64044);
  auto current = put("kasmo-20260102-080000.wav", 44);  // just started: short
  put("zzz-notes.wav", 32044);                          // sorts before it
  // Marking `current` active makes the scan skip it, even though at 44 bytes it would otherwise be
  // deleted as short. zzz-notes is listed first because ordering is by name, not by the stamp
  // inside it.
  recording(current);
  EXPECT_EQ(names(), (std::vector<std::string>{"zzz-notes", "kasmo-20260101-080000"}));
  EXPECT_TRUE(fs::exists(current));
}

TEST_F(Pending, AFileStillWrittenElsewhereIsPassedOverUntilItIsClosed) {
  // What another process's recorder holds: files locked from before their
  // names appeared, one just started, one a few seconds in.
  fs::create_directories(folder());
  // The file is created by UnnamedLockedFile and named afterwards with take_name. The descriptor
  // is then released to the test and filled with zeros. It stays open for as long as the returned
  // UniqueFd lives.
  auto open_locked = [&](const std::string& name, std::size_t bytes) {
    auto file = UnnamedLockedFile::create(folder());
    EXPECT_TRUE(file && file->take_name(name));
    UniqueFd fd = file->release();
    const std::string zeros(bytes, '\0');
    EXPECT_EQ(::write(fd.get(), zeros.data(), zeros.size()), static_cast<ssize_t>(bytes));
    return fd;
  };
  UniqueFd just_started = open_locked("kasmo-20260102-080000.wav", 44);
  UniqueFd seconds_in = open_locked("kasmo-20260102-070000.wav", 96044);
  put("kasmo-20260101-080000.wav", 64044);

  // While both descriptors are open, neither file is listed, and the 44-byte one is not deleted
  // despite being short.
  EXPECT_EQ(names(), (std::vector<std::string>{"kasmo-20260101-080000"}));
  EXPECT_TRUE(fs::exists(folder() / "kasmo-20260102-080000.wav"));
  EXPECT_TRUE(fs::exists(folder() / "kasmo-20260102-070000.wav"));

  // Once complete and closed, each is treated as any other file.
  just_started.reset();
  seconds_in.reset();
  // With both descriptors closed by the resets, the next scan lists the 96044-byte file as 3.0 s
  // ahead of the older one, and deletes the 44-byte file as short.
  EXPECT_EQ(listing(),
            R"([{"path":")" + folder().string() +
                R"(/kasmo-20260102-070000.wav","name":"kasmo-20260102-070000","bytes":96044,"seconds":3.0},)" +
                R"({"path":")" + folder().string() +
                R"(/kasmo-20260101-080000.wav","name":"kasmo-20260101-080000","bytes":64044,"seconds":2.0}])");
  EXPECT_FALSE(fs::exists(folder() / "kasmo-20260102-080000.wav"));
}

TEST_F(Pending, AShortLinkIsDeletedAsALinkItsTargetStays) {
  fs::create_directories(folder());
  fs::create_directories(home_.root() / "elsewhere");
  std::ofstream(home_.root() / "elsewhere" / "short.wav") << "x";
  fs::create_symlink(home_.root() / "elsewhere" / "short.wav", folder() / "link.wav");
  fs::create_symlink(home_.root() / "elsewhere" / "gone.wav", folder() / "dangling.wav");
  fs::create_directory_symlink(home_.root() / "elsewhere", folder() / "linkdir.wav");
  // A link to a one-byte file, a dangling link and a link to a directory are each removed as
  // links. symlink_status tests the links themselves, not their targets.
  EXPECT_EQ(listing(), "[]");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "link.wav")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "dangling.wav")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "linkdir.wav")));
  EXPECT_TRUE(fs::is_regular_file(home_.root() / "elsewhere" / "short.wav"));
}

// Calls discard_recording directly. An outside path, a climb back in through .., a same-prefix
// sibling and a relative path all give "invalid path". Only the exact listed path deletes, and
// repeating it gives the system's missing-file text.
TEST_F(Pending, DiscardDeletesOnlyInsideTheFolder) {
  auto listed = put("kasmo-20260102-080000.wav", 32044);
  fs::create_directories(home_.root() / "elsewhere");
  std::ofstream(home_.root() / "elsewhere" / "x.wav") << "x";
  const std::string dir = folder().string();
  struct Case {
    std::string path;
    std::string error;  // empty: deleted
  };
  const Case cases[] = {
      {(home_.root() / "elsewhere" / "x.wav").string(), "invalid path"},
      {dir + "/../recordings/kasmo-20260102-080000.wav", "invalid path"},
      {dir + "/../settings.json", "invalid path"},
      {dir + "-old/x.wav", "invalid path"},
      {"recordings/kasmo-20260102-080000.wav", "invalid path"},
      {listed.string(), ""},
      {listed.string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = discard_recording(app_, c.path);
    // Success maps to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.path;
  }
  EXPECT_TRUE(fs::exists(home_.root() / "elsewhere" / "x.wav"));
}

}  // namespace
}  // namespace kasmo
