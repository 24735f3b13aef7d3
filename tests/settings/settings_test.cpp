/*
 * Tests how settings are written to and read from the settings file, and how the get_settings and
 * set_settings commands behave inside a headless app. Any failed read falls back to the whole
 * default record. The command tests run with a scoped XDG home, and hooks record the shortcut and
 * tray calls, which shows the order of a save. Other tests cover a missing folder, a file where a
 * folder should be, a symlink, a FIFO and a broken file. The last test checks that concurrent
 * readers of SettingsState never see a torn record.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "settings/settings.hpp"
#include "support/call.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;
using testing::call_command;

// The exact file text of the defaults: two-space indent, ": " between key and value, nine keys in
// a fixed order and no newline after the closing brace, so it holds ten newlines in all.
const char* const kDefaultFile =
    "{\n"
    "  \"lang\": \"\",\n"
    "  \"micDevice\": \"\",\n"
    "  \"captureSystem\": true,\n"
    "  \"autoUpload\": false,\n"
    "  \"defaultKind\": \"general\",\n"
    "  \"closeToTray\": true,\n"
    "  \"notifications\": true,\n"
    "  \"globalShortcut\": true,\n"
    "  \"workspaceId\": \"\"\n"
    "}";

TEST(SettingsFile, LayoutOfTheDefaults) {
  // The file form is indented one key per line, while serialize_settings gives the same keys in
  // the same order with no white space at all.
  EXPECT_EQ(settings_file_text(Settings{}), kDefaultFile);
  EXPECT_EQ(serialize_settings(Settings{}),
            "{\"lang\":\"\",\"micDevice\":\"\",\"captureSystem\":true,\"autoUpload\":false,\"defaultKind\":\"general\","
            "\"closeToTray\":true,\"notifications\":true,\"globalShortcut\":true,\"workspaceId\":\"\"}");
}

TEST(SettingsFile, TextsAreEscapedAndReadBack) {
  Settings s;
  s.lang = "en";
  s.mic_device = "Mic \"USB\" \\ 1\t\x01 çğş";
  s.workspace_id = "ws-1";
  s.auto_upload = true;
  std::string text = settings_file_text(s);
  EXPECT_NE(text.find("  \"micDevice\": \"Mic \\\"USB\\\" \\\\ 1\\t\\u0001 çğş\",\n"), std::string::npos) << text;
  auto back = read_settings_file_text(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(SettingsFile, ReadingRule) {
  Settings only_close;
  only_close.close_to_tray = false;
  Settings en;
  en.lang = "en";
  const Settings defaults;
  struct Case {
    std::string bytes;
    Settings expected;
  };
  // An object changes only the keys it names and skips unknown keys, even nested ones. An array
  // fills fields by position in the file's key order and leaves the rest at their defaults. Ten
  // elements is one more than the record's nine fields, so that array fails.
  const Case cases[] = {
      {R"({"closeToTray":false})", only_close},
      {R"(["en"])", en},
      {"[]", defaults},
      {R"({"lang":"en","unknown":{"deep":[1,2,{"x":null}]}})", en},
      {" \t\r\n{\"lang\":\"en\"}\n\n", en},
      // every failure gives the whole default record
      {R"(["en","",true,false,"general",true,true,true,"",""])", defaults},  // ten elements
      {R"({"lang":"en","lang":"tr"})", defaults},                            // repeated key
      {R"({"lang":"en"} x)", defaults},                                      // trailing text
      {"\xEF\xBB\xBF{\"lang\":\"en\"}", defaults},                           // byte-order mark
      {"", defaults},
      {"null", defaults},
      {"\"en\"", defaults},
      {R"({"lang":5})", defaults},
      {R"({"captureSystem":"yes","lang":"en"})", defaults},
      {R"({"lang":"en","skipped":[1,,2]})", defaults},  // a skipped value must be valid JSON
      {"{\"lang\":\"\xC3\x28\"}", defaults},            // not UTF-8
      {"{\"lang\":\"en\"}\v", defaults},                // vertical tab is not white space here
  };
  for (const auto& c : cases) {
    auto r = read_settings_file_text(c.bytes);
    // A failed read is compared as the default record, so each failure case only has to name
    // defaults.
    Settings got = r ? *r : Settings{};
    EXPECT_EQ(got, c.expected) << c.bytes;
  }
}

class SettingsCommands : public ::testing::Test {
 protected:
  // The state and hooks are registered before any command runs; the workspace id is emptied so
  // each test starts from "" in current_workspace_id.
  SettingsCommands() {
    app_.manage(std::make_shared<SettingsState>());
    app_.manage<SettingsHooks>(hooks_);
    set_workspace_id("");
  }

  // Records what a settings change reaches, and what the held record was then.
  struct Hooks : SettingsHooks {
    // Set by nothing in these tests; the hooks read the held record through the app they are
    // given.
    SettingsCommands* test;
    std::vector<std::string> calls;
    // Each call records the held lang at that moment, which shows whether the hook ran before or
    // after the held record was replaced.
    void set_shortcut_enabled(AppHandle& app, bool on) override {
      calls.push_back(std::string("shortcut:") + (on ? "on" : "off") +
                      " held:" + app.state<SettingsState>().get().lang);
    }
    void refresh_tray(AppHandle& app) override {
      calls.push_back("tray held:" + app.state<SettingsState>().get().lang);
    }
  };

  // The settings file sits directly in the scoped home's configuration folder.
  fs::path file() const { return home_.config_dir() / "settings.json"; }

  testing::ScopedXdgHome home_;
  testing::HeadlessApp app_;
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
};

TEST_F(SettingsCommands, NoFileGivesDefaultsAndTheFirstSaveCreatesFolderAndFile) {
  EXPECT_EQ(load_settings_file(app_), Settings{});
  EXPECT_EQ(call_command(app_, "get_settings").json, serialize_settings(Settings{}));
  // Neither the load nor get_settings may create the folder; only a save does.
  ASSERT_FALSE(fs::exists(home_.config_dir()));

  auto a = call_command(app_, "set_settings",
                        R"({"settings":{"lang":"en","globalShortcut":false,"workspaceId":"ws-9","extra":1}})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_TRUE(a.answered_inline);
  Settings expected;
  expected.lang = "en";
  expected.global_shortcut = false;
  expected.workspace_id = "ws-9";
  EXPECT_EQ(a.json, serialize_settings(expected));
  EXPECT_EQ(*read_file(file()), settings_file_text(expected));  // the extra key is not written
  EXPECT_EQ(std::count(kDefaultFile, kDefaultFile + std::strlen(kDefaultFile), '\n'), 10);
  EXPECT_EQ(call_command(app_, "get_settings").json, a.json);
  EXPECT_EQ(current_workspace_id(), "ws-9");
  EXPECT_EQ(load_settings_file(app_), expected);
  // The shortcut follows before the held record is replaced, the tray after.
  EXPECT_EQ(hooks_->calls, (std::vector<std::string>{"shortcut:off held:", "tray held:en"}));
  // Only the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.config_dir()), fs::directory_iterator()), 1);
}

TEST_F(SettingsCommands, StoresValuesUnchanged) {
  // Unlike the file reader, which rejects a repeated key, the command argument accepts one and
  // keeps its last value, here "de".
  auto a = call_command(app_, "set_settings", R"({"settings":{"lang":"en","lang":"de","workspaceId":""}})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(app_.state<SettingsState>().get().lang, "de");  // a repeated key keeps its last value
  // The array form works for the command too: by position, "tr" is lang and "Mic" is micDevice.
  auto arr = call_command(app_, "set_settings", R"({"settings":["tr","Mic"]})");
  ASSERT_TRUE(arr.ok) << arr.json;
  EXPECT_EQ(app_.state<SettingsState>().get().mic_device, "Mic");
  EXPECT_EQ(current_workspace_id(), "");
}

TEST_F(SettingsCommands, RejectedArgumentChangesNothing) {
  ASSERT_TRUE(call_command(app_, "set_settings", R"({"settings":{"lang":"tr","workspaceId":"w"}})").ok);
  hooks_->calls.clear();
  auto before = *read_file(file());
  // A wrong type for lang is rejected before anything is touched: the file, the held record, the
  // workspace id and the hooks all stay as the previous save left them.
  auto a = call_command(app_, "set_settings", R"({"settings":{"lang":5}})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(*read_file(file()), before);
  EXPECT_EQ(app_.state<SettingsState>().get().lang, "tr");
  EXPECT_EQ(current_workspace_id(), "w");
  EXPECT_TRUE(hooks_->calls.empty());
}

TEST_F(SettingsCommands, FolderThatCannotBeMadeRejectsWithTheSystemText) {
  // A file where the configuration folder's parent should be.
  fs::create_directories(home_.root());
  std::ofstream(home_.root() / "config") << "not a folder";
  auto a = call_command(app_, "set_settings", R"({"settings":{"lang":"en"}})");
  EXPECT_FALSE(a.ok);
  // The error is the system's text for ENOTDIR, sent as a JSON string.
  EXPECT_EQ(a.json, "\"Not a directory\"");
  EXPECT_EQ(app_.state<SettingsState>().get(), Settings{});
  EXPECT_TRUE(hooks_->calls.empty());
}

TEST_F(SettingsCommands, NoConfigurationFolderIsConfigDirYok) {
  struct NoFolders : PathResolver {
    Result<fs::path> app_config_dir() const override { return fail("no home"); }
    Result<fs::path> app_data_dir() const override { return fail("no home"); }
    Result<fs::path> app_cache_dir() const override { return fail("no home"); }
  };
  // When every folder lookup fails there is no settings path. Loading still gives the defaults,
  // and a save is rejected with the fixed text "config dir yok".
  app_.set_paths(std::make_unique<NoFolders>());
  EXPECT_EQ(settings_path(app_), std::nullopt);
  EXPECT_EQ(load_settings_file(app_), Settings{});
  EXPECT_EQ(call_command(app_, "set_settings", R"({"settings":{}})").json, "\"config dir yok\"");
}

TEST_F(SettingsCommands, BrokenFileStaysUntouchedUntilTheNextSave) {
  fs::create_directories(home_.config_dir());
  std::ofstream(file()) << "{\"lang\":\"en\",\"lang\":\"tr\"}";
  // The repeated key makes the load fail to defaults, but loading never rewrites the file, so the
  // broken bytes stay until a save.
  EXPECT_EQ(load_settings_file(app_), Settings{});
  EXPECT_EQ(*read_file(file()), "{\"lang\":\"en\",\"lang\":\"tr\"}");
}

TEST_F(SettingsCommands, SaveThroughALinkKeepsTheLinkAndTheFileMode) {
  // A settings file kept elsewhere (say with the user's dotfiles), private to its owner.
  const fs::path target = home_.root() / "dotfiles" / "kasmo.json";
  fs::create_directories(target.parent_path());
  fs::create_directories(home_.config_dir());
  std::ofstream(target) << kDefaultFile;
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("../../dotfiles/kasmo.json", file());

  // The save goes through the link: the link stays a link, and the target gets the new text while
  // keeping its owner-only mode.
  ASSERT_TRUE(call_command(app_, "set_settings", R"({"settings":{"lang":"en"}})").ok);
  Settings expected;
  expected.lang = "en";
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(*read_file(target), settings_file_text(expected));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_settings_file(app_), expected);
}

TEST_F(SettingsCommands, FifoAsTheFileGivesTheDefaultsWithoutWaiting) {
  fs::create_directories(home_.config_dir());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Opening a FIFO for reading would block until a writer appears; the load is expected to return
  // the defaults at once.
  auto loaded = std::async(std::launch::async, [&] { return load_settings_file(app_); });
  // A hang guard, not a timing goal: a load that waits for a writer fails the
  // test instead of hanging the suite.
  if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "loading a FIFO waits for a writer";
    // Become that writer, so that the waiting load can end.
    UniqueFd writer;
    // A non-blocking open for writing fails on a FIFO with no reader yet, so it is retried until
    // the hung load has it open.
    while (!writer) {
      writer.reset(::open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (!writer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(loaded.get(), Settings{});
  EXPECT_TRUE(fs::is_fifo(file()));
}

// Both records keep lang equal to workspace_id, so a read that mixed two records would show two
// different values.
TEST(SettingsState, ReadersNeverSeeAHalfReplacedRecord) {
  SettingsState state;
  Settings a, b;
  a.lang = "aa";
  a.workspace_id = "aa";
  b.lang = "bb";
  b.workspace_id = "bb";
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Odd turns store a and even turns store b, as fast as possible, until the reader loop ends.
    for (int i = 0; !stop; ++i) state.replace(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    Settings s = state.get();
    ASSERT_EQ(s.lang, s.workspace_id);
  }
  // The writer runs until told to stop; join only after the flag is set, or the test would never
  // end.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace kasmo
