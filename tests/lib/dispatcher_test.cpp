/*
 * Checks the command table and how the dispatcher reads arguments, by calling commands through
 * call_command and call_with_payload on a headless app. Each test gets a fresh fixture: a
 * temporary XDG home, and an app that holds a Recorder and a default SettingsState. The tests
 * cover the table's size and its synchronous commands, exact name matching, inline answers, the
 * exact texts of argument errors, bytes payloads, null values and extra keys, and asynchronous
 * answers.
 */
#include <set>

#include <gtest/gtest.h>

#include "recorder/recorder.hpp"
#include "settings/settings.hpp"
#include "support/call.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

using testing::call_command;
using testing::call_with_payload;

// home_ is declared before app_, so the temporary home exists before the app is built and is
// removed only after the app is gone.
class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    // Commands look up these states from the app, so both must be managed before any call.
    app_.manage(std::make_shared<Recorder>());
    app_.manage(std::make_shared<SettingsState>());
  }
  testing::ScopedXdgHome home_;
  testing::HeadlessApp app_;
};

TEST_F(Dispatcher, TableHasTheTwentyEightCommandsTenOfThemSync) {
  // A set keeps only distinct names, so a duplicated entry would make the count fall below 28 even
  // though the table has 28 rows.
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : command_table()) {
    names.insert(c.name);
    // The comparison is a bool and adds 0 or 1.
    sync += c.mode == CommandMode::Sync;
  }
  EXPECT_EQ(names.size(), 28u);
  EXPECT_EQ(sync, 10);
  // Together with the count of 10 above, finding these ten names marked Sync means they are
  // exactly the synchronous commands.
  for (const char* s : {"pause_recording", "recording_status", "pending_recordings", "discard_recording",
                        "input_devices", "get_settings", "set_settings", "app_version", "has_session", "api_base"}) {
    auto it = std::find_if(command_table().begin(), command_table().end(), [&](auto& c) { return c.name == s; });
    // ASSERT ends the test here, so `it` is never dereferenced at end().
    ASSERT_NE(it, command_table().end()) << s;
    EXPECT_EQ(it->mode, CommandMode::Sync) << s;
  }
}

TEST_F(Dispatcher, OnlyExactNamesAreTaken) {
  // Each name is near a real one: changed case, surrounding whitespace or newline, a missing
  // letter, the empty name, a neighbouring command, and the plugin-style form.
  for (const char* name : {"App_version", "APP_VERSION", "app_version ", " app_version", "app_versio", "app_version\n",
                           "", "list_meeting", "List_meetings", "plugin:app|version"}) {
    auto a = call_command(app_, name);
    EXPECT_FALSE(a.handled) << name;
  }
  // The name goes into the text verbatim, so the trailing space gives two spaces before "not".
  EXPECT_EQ(command_not_found_text("app_version "), "Command app_version  not found");
  EXPECT_TRUE(call_command(app_, "app_version").handled);
}

TEST_F(Dispatcher, AppVersionAnswersInline) {
  auto a = call_command(app_, "app_version");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.answered_inline);
  // The answer is JSON text, so the version string keeps its quotes.
  EXPECT_EQ(a.json, "\"0.3.1\"");
}

TEST_F(Dispatcher, ArgumentErrorTexts) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  // Every text has the form "invalid args `KEY` for command `CMD`: DETAIL". An array instead of an
  // object counts as a missing key. -1 and 4294967296 (one above the u32 maximum of 4294967295)
  // are out of range, and 1.5 has the wrong type.
  const Case cases[] = {
      {"list_meetings", "{}",
       "invalid args `lang` for command `list_meetings`: command list_meetings missing required key lang"},
      {"list_meetings", "[\"tr\"]",
       "invalid args `lang` for command `list_meetings`: command list_meetings missing required key lang"},
      {"set_action", R"({"id":"m1","index":-1,"done":true,"lang":"tr"})",
       "invalid args `index` for command `set_action`: invalid value: integer `-1`, expected u32"},
      {"set_action", R"({"id":"m1","index":1.5,"done":true,"lang":"tr"})",
       "invalid args `index` for command `set_action`: invalid type: floating point `1.5`, expected u32"},
      {"set_action", R"({"id":"m1","index":4294967296,"done":true,"lang":"tr"})",
       "invalid args `index` for command `set_action`: invalid value: integer `4294967296`, expected u32"},
      {"set_action", R"({"id":"m1","index":0,"done":"yes","lang":"tr"})",
       "invalid args `done` for command `set_action`: invalid type: string \"yes\", expected a boolean"},
      {"set_action", R"({"index":0})",
       "invalid args `id` for command `set_action`: command set_action missing required key id"},
      {"pause_recording", R"({"paused":null})",
       "invalid args `paused` for command `pause_recording`: invalid type: null, expected a boolean"},
      {"update_meeting", R"({"id":"m1","lang":"tr"})",
       "invalid args `body` for command `update_meeting`: command update_meeting missing required key body"},
      {"upload_recording", R"({"path":"p","title":"t","kind":"k","seconds":"1","participants":[],"lang":"tr"})",
       "invalid args `seconds` for command `upload_recording`: invalid type: string \"1\", expected f64"},
      {"upload_recording", R"({"path":"p","title":"t","kind":"k","seconds":1,"participants":[1],"lang":"tr"})",
       "invalid args `participants` for command `upload_recording`: invalid type: integer `1`, expected a string"},
      {"set_settings", R"({"settings":{"lang":5}})",
       "invalid args `settings` for command `set_settings`: invalid type: integer `5`, expected a string"},
      {"set_settings", R"({"settings":"x"})",
       "invalid args `settings` for command `set_settings`: invalid type: string \"x\", expected struct Settings"},
      {"set_settings", "{}",
       "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
  };
  for (const auto& c : cases) {
    auto a = call_command(app_, c.cmd, c.args);
    // An unhandled name would give no error text, so the test stops before comparing.
    ASSERT_TRUE(a.handled) << c.cmd;
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.args;
    // The error arrives as a JSON string, so the expected text is encoded the same way.
    EXPECT_EQ(a.json, to_json_text(std::string_view(c.error))) << c.cmd << " " << c.args;
  }
}

TEST_F(Dispatcher, BytesPayloadFailsTheFirstKeyedArgument) {
  // A raw bytes payload fails at the first keyed argument, here `path`.
  auto a = call_with_payload(app_, "discard_recording", RawPayload{"abc"});
  EXPECT_EQ(a.json, to_json_text(std::string_view(
                        "invalid args `path` for command `discard_recording`: command discard_recording expected a "
                        "value for key path but the IPC call used a bytes payload")));
  // A command without keyed arguments does not look at the payload.
  EXPECT_EQ(call_with_payload(app_, "app_version", RawPayload{"abc"}).json, "\"0.3.1\"");
}

TEST_F(Dispatcher, NullPassesAsAnyAndExtraKeysAreIgnored) {
  // `body` null is a value: the argument reading passes and the body runs.
  auto a = call_command(app_, "update_meeting", R"({"id":"m1","body":null,"lang":"tr"})");
  ASSERT_TRUE(a.handled);
  EXPECT_EQ(a.json.find("invalid args"), std::string::npos) << a.json;

  // Unknown keys, `state` and `extra` here, are ignored. The fixture's default SettingsState makes
  // the answer equal to the serialized default Settings.
  auto s = call_command(app_, "get_settings", R"({"state":{"lang":"xx"},"extra":1})");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.json, serialize_settings(Settings{}));
}

TEST_F(Dispatcher, AsyncCommandsAreAnsweredOffTheCallingThread) {
  // `me` is asynchronous. The test expects an answer other than the "<no answer>" text even though
  // it was not given inline.
  auto a = call_command(app_, "me", R"({"lang":"tr"})");
  EXPECT_TRUE(a.handled);
  EXPECT_FALSE(a.answered_inline);
  EXPECT_NE(a.json, "<no answer>");
}

}  // namespace
}  // namespace kasmo
