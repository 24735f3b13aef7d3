// The framework plugins' commands as the main window's page calls them: start
// at login, the opener and the process restart.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/assets.hpp"
#include "context/origins.hpp"
#include "core/fs.hpp"
#include "lib/plugins.hpp"
#include "platform/autostart.hpp"
#include "platform/framework.hpp"
#include "platform/page_calls.hpp"
#include "recorder/control.hpp"
#include "recorder/recorder.hpp"
#include "settings/settings.hpp"
#include "support/api_doubles.hpp"
#include "support/headless_app.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;

// The program path holds a space, double quotes, a dollar sign, a backslash and a percent sign,
// which are all the characters the Exec quoting rules treat specially.
TEST(XdgAutostart, TheEntryStartsTheProgramMinimizedWhateverItsPathHolds) {
  testing::ScopedXdgHome home;
  const fs::path entry = home.root() / "config" / "autostart" / "io.kasmo.desktop.desktop";
  auto autostart = make_system_autostart("io.kasmo.desktop", "Kasmo", R"(/opt/my "app"/k$a\s%o)", {"--minimized"});
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable());
  // Quoted for the Exec rules (\" \$ \\ inside quotes, %% for %), then each
  // backslash doubled as the file's strings escape it.
  EXPECT_EQ(*read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Kasmo\n"
            R"(Exec="/opt/my \\"app\\"/k\\$a\\\\s%%o" --minimized)"
            "\nTerminal=false\n");
  EXPECT_EQ(autostart->is_enabled(), true);

  // The user switched the entry off.
  for (const char* hidden : {"Hidden=true", "Hidden = true"}) {
    // Hidden=true is recognised with or without spaces around the equals sign, and enable must
    // still succeed on an entry the user hid.
    std::ofstream(entry, std::ios::app) << hidden << "\n";
    EXPECT_EQ(autostart->is_enabled(), false) << hidden;
    ASSERT_TRUE(autostart->enable());
  }
  // Once a Hidden=false line follows, the entry counts as enabled again.
  std::ofstream(entry, std::ios::app) << "Hidden=false\n";
  EXPECT_EQ(autostart->is_enabled(), true);

  // disable deletes the entry file instead of marking it hidden.
  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(autostart->is_enabled(), false);
  EXPECT_TRUE(autostart->disable());  // nothing to remove is no error
}

// The page's side of the bridge: every call through the router, as from the
// main window of the program's own page.
class PagePlugins : public ::testing::Test {
 protected:
  // Members are built in declaration order, so context_ and opener_ exist before app_ takes them.
  // They are destroyed after app_, so the pointer given to set_context stays valid for the app's
  // whole life.
  PagePlugins() {
    app_.set_context(&context_);
    app_.manage(std::make_shared<Recorder>());
    app_.manage(std::make_shared<SettingsState>());
    // opener_ is a recording double: the tests read back what was opened through opened().
    app_.manage<Opener>(opener_);
  }

  void use(std::vector<std::unique_ptr<Plugin>> plugins) {
    plugins_ = std::move(plugins);
    // An ASSERT failure here returns only from use(), and gtest then marks the test failed.
    for (auto& p : plugins_) ASSERT_TRUE(p->setup(app_));
    // The router gets no_commands_ where the program passes the dispatcher, so only the plugins'
    // commands are in play.
    router_ = std::make_unique<PageCallRouter>(app_, context_, plugins_, no_commands_);
  }

  // The answer: the value, or the error as a JSON string.
  std::pair<bool, std::string> call(const std::string& cmd, const std::string& args = "{}") {
    // The promise is shared because the responder is copied into the main-thread task. In the
    // format string, doubled braces are literal, and args is inserted raw, so it must already be
    // JSON text.
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answer->get_future();
    app_.run_on_main_thread([&, answer] {
      router_->handle("main", kAppOrigin, fmt::format(R"({{"cmd":"{}","args":{}}})", cmd, args),
                      Responder([answer](bool ok, std::string json) {
                        answer->set_value({ok, std::move(json)});
                      }));
    });
    // Blocks until the responder runs; a command that never answers would hang the test.
    return future.get();
  }
  static std::pair<bool, std::string> error(const std::string& text) { return {false, to_json_text(text)}; }

  testing::ScopedXdgHome home_;
  const AppContext context_ = build_app_context(EmbeddedAssets{});
  std::shared_ptr<testing::RecordingOpener> opener_ = std::make_shared<testing::RecordingOpener>();
  testing::HeadlessApp app_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler no_commands_;
  std::unique_ptr<PageCallRouter> router_;
};

TEST_F(PagePlugins, StartAtLoginIsAskedTurnedOnAndOff) {
  use(program_plugins());
  const fs::path entry = home_.root() / "config" / "autostart" / "io.kasmo.desktop.desktop";
  EXPECT_EQ(call("plugin:autostart|is_enabled"), std::pair(true, std::string("false")));
  EXPECT_EQ(call("plugin:autostart|enable"), std::pair(true, std::string("null")));
  const std::string text = *read_file(entry);
  // A plain substring match: the executable's path must need no quoting to appear unchanged.
  EXPECT_NE(text.find("\nExec=" + current_executable()->string() + " --minimized\n"), std::string::npos) << text;
  EXPECT_EQ(call("plugin:autostart|is_enabled"), std::pair(true, std::string("true")));
  EXPECT_EQ(call("plugin:autostart|disable"), std::pair(true, std::string("null")));
  EXPECT_EQ(call("plugin:autostart|is_enabled"), std::pair(true, std::string("false")));
}

TEST_F(PagePlugins, TheOpenerKeepsToItsScopeAndRevealsItems) {
  use(program_plugins());
  // Only the https address is allowed. The file URL is refused, and its message names the program
  // when `with` is given. Even an allowed URL is refused with a chosen program.
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"https://kasmo.io/x"})"), std::pair(true, std::string("null")));
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})"),
            error("Not allowed to open url file:///etc/passwd"));
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"file:///etc/passwd","with":"sh"})"),
            error("Not allowed to open url file:///etc/passwd with sh"));
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"https://kasmo.io/x","with":"sh"})"),
            error("plugin:opener|open_url: opening with a chosen program is not available"));
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", R"({"path":"/tmp/a b.wav"})"),
            std::pair(true, std::string("null")));
  EXPECT_EQ(call("plugin:opener|open_path", R"({"path":"/tmp"})"),
            error("Command plugin:opener|open_path not allowed by ACL"));
  // Only the two allowed calls reached the opener, and a reveal is recorded with the "reveal:"
  // prefix.
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"https://kasmo.io/x", "reveal:/tmp/a b.wav"}));
}

TEST_F(PagePlugins, ARestartStopsTheRecordingFirstSoItsFileIsComplete) {
  testing::ScriptedDevice mic;
  mic.name = "Mic";
  auto host =
      std::make_shared<testing::ScriptedAudioHost>(std::vector<testing::ScriptedDevice>{mic}, "Mic", std::nullopt);
  app_.manage<AudioHost>(host);
  std::vector<bool> recording_at_restart;
  std::vector<fs::path> programs;
  std::vector<std::vector<std::string>> arguments;
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<ProcessPlugin>(
      [&](const fs::path& program, const std::vector<std::string>& args) -> Result<void> {
        recording_at_restart.push_back(app_.state<Recorder>().has_active());
        programs.push_back(program);
        arguments.push_back(args);
        return fail("exec failed");
      },
      // Started at login: the window the user updated from must not go away.
      [] {
        // Every --minimized is dropped from these arguments, leaving {"kasmo", "--other"} as
        // checked below.
        return std::vector<std::string>{"kasmo", "--minimized", "--other", "--minimized"};
      }));
  use(std::move(plugins));

  auto started = start_recording_blocking(app_);
  ASSERT_TRUE(started) << started.error().text();
  const fs::path path = app_.state<Recorder>().active->path;
  // Gives the recording time to write samples, so the header check below has data to count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(call("plugin:process|restart"), error("exec failed"));
  EXPECT_EQ(recording_at_restart, std::vector<bool>{false});
  EXPECT_EQ(programs, std::vector<fs::path>{*current_executable()});
  EXPECT_EQ(arguments, (std::vector<std::vector<std::string>>{{"kasmo", "--other"}}));
  const std::string wav = *read_file(path);
  // 44 bytes is the canonical WAV header. Bytes 40 to 43 hold the data chunk size, read here in
  // host byte order.
  ASSERT_GE(wav.size(), 44u);
  std::uint32_t data = 0;
  std::memcpy(&data, wav.data() + 40, 4);
  // The stored size matches the bytes after the header, so the recording was finalised before the
  // exec.
  EXPECT_EQ(data, wav.size() - 44) << "the header counts every sample";
  EXPECT_EQ(call("plugin:process|exit"), error("Command plugin:process|exit not allowed by ACL"));
}

TEST(RestartProcess, StartsTheGivenProgramWithTheGivenArguments) {
  testing::TempDir dir;
  const fs::path program = dir.path() / "new program";
  const fs::path seen = dir.path() / "seen";
  // The script writes each of its arguments after $0 on its own line to `seen`.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << seen.string() << "'\n";
  // owner_all includes the execute bit, which the exec needs.
  fs::permissions(program, fs::perms::owner_all);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)restart_process(program, {"kasmo", "two words", ""});
    std::_Exit(3);  // reached only when the restart failed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 0 comes from the script; a failed restart would exit with 3.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*read_file(seen), "two words\n\n");
}

}  // namespace
}  // namespace kasmo
