// The dispatcher's argument readers, through the real dispatcher: the first
// byte picks a command, the rest is its payload (a JSON value when it reads as
// one, raw bytes otherwise). No session token is stored, so the commands that
// would ask the service stop before any request; the configuration, data and
// cache folders are scratch folders of this process.
// Properties: every call is answered with JSON; an argument is refused exactly
// when a key is missing or holds the wrong type, and the refusal names the
// first such key in the command's order; saved settings come back as given
// and read back from the file the same.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "lib/dispatcher.hpp"
#include "recorder/recorder.hpp"
#include "settings/settings.hpp"
#include "support/headless_app.hpp"

using namespace kasmo;
using kasmo::fuzz::require;

namespace {

// How the command table reads each argument: the readers behind its types.
using ArgCheck = Result<void> (*)(const Json&);
template <class T>
Result<void> reads_as(const Json& v) {
  auto r = read_as<T>(v);
  if (!r) return fail(r.error());
  return {};
}
Result<void> any_value(const Json&) { return {}; }

struct Arg {
  std::string_view key;
  ArgCheck check;
};

constexpr auto kText = reads_as<std::string>;
constexpr auto kFlag = reads_as<bool>;
constexpr auto kNumber = reads_as<double>;
constexpr auto kIndex = reads_as<std::uint32_t>;
constexpr auto kTexts = reads_as<std::vector<std::string>>;
constexpr auto kSettings = reads_as<Settings>;

const Arg kSetAction[] = {{"id", kText}, {"index", kIndex}, {"done", kFlag}, {"lang", kText}};
const Arg kUpdateMeeting[] = {{"id", kText}, {"body", any_value}, {"lang", kText}};
const Arg kUpload[] = {{"path", kText},      {"title", kText},         {"kind", kText},
                       {"seconds", kNumber}, {"participants", kTexts}, {"lang", kText}};
const Arg kSearch[] = {{"q", kText}, {"lang", kText}};
const Arg kIdLang[] = {{"id", kText}, {"lang", kText}};
const Arg kPause[] = {{"paused", kFlag}};
const Arg kPath[] = {{"path", kText}};
const Arg kSetSettings[] = {{"settings", kSettings}};

struct Command {
  std::string_view name;
  std::span<const Arg> args;
};

// Commands that reach neither the network nor anything outside the scratch folders.
const Command kCommands[] = {
    {"set_action", kSetAction},     {"update_meeting", kUpdateMeeting}, {"upload_recording", kUpload},
    {"search_meetings", kSearch},   {"get_meeting", kIdLang},           {"reprocess", kIdLang},
    {"audio_file", kIdLang},        {"pause_recording", kPause},        {"discard_recording", kPath},
    {"set_settings", kSetSettings},
};

struct World {
  fuzz::ScratchDir scratch;
  testing::HeadlessApp* app = nullptr;
  std::shared_ptr<SettingsState> settings = std::make_shared<SettingsState>();

  World() {
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
      ::setenv(v, (scratch.path() / v).c_str(), 1);
    ::unsetenv("KASMO_API");
    // Never destroyed: the runtime's threads may still hold it when the process ends.
    app = new testing::HeadlessApp();
    app->manage(std::make_shared<Recorder>());
    app->manage(settings);
  }
};

World& world() {
  static World w;
  return w;
}

struct Answer {
  bool ok;
  std::string json;
};

Answer call(const Command& command, std::variant<Json, RawPayload> payload) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  const bool handled = dispatch_command(*world().app, Invocation{std::string(command.name), std::move(payload),
                                                                 Responder([promise](bool ok, std::string json) {
                                                                   promise->set_value({ok, std::move(json)});
                                                                 })});
  require(handled, "the dispatcher takes the command", command.name);
  require(answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready, "every call is answered",
          command.name);
  return answer.get();
}

// The refusal the arguments deserve, when they deserve one.
std::optional<std::string> expected_refusal(const Command& command, const std::variant<Json, RawPayload>& payload) {
  for (const auto& arg : command.args) {
    if (std::holds_alternative<RawPayload>(payload))
      return fmt::format("invalid args `{}` for command `{}`: ", arg.key, command.name);
    const Json* v = std::get<Json>(payload).find(arg.key);
    if (!v || !arg.check(*v)) return fmt::format("invalid args `{}` for command `{}`: ", arg.key, command.name);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  // Nothing of one input may shape the answer to the next.
  w.settings->replace(Settings{});
  set_workspace_id("");

  // "0".."9" pick the commands in order, so that the seeds read as text.
  const Command& command = kCommands[static_cast<std::uint8_t>(data[0] - '0') % std::size(kCommands)];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  std::variant<Json, RawPayload> payload = RawPayload{std::string(text)};
  if (auto value = parse_json(text)) payload = std::move(*value);
  const auto refusal = expected_refusal(command, payload);

  const Answer answer = call(command, payload);
  auto answer_value = parse_json(answer.json);
  require(answer_value.has_value(), "every answer is JSON", answer.json);
  if (!answer.ok) require(answer_value->is_string(), "a refusal is one text", answer.json);

  const std::string error = !answer.ok ? answer_value->as_string() : std::string();
  if (refusal) {
    require(!answer.ok && error.starts_with(*refusal), "the first wrong argument is refused by name",
            *refusal + " / " + answer.json);
    return 0;
  }
  require(answer.ok || !error.starts_with("invalid args"), "right arguments are not refused", answer.json);

  if (command.name == "set_settings") {
    const auto given = read_settings_value(*std::get<Json>(payload).find("settings"));
    require(answer.ok && answer.json == serialize_settings(*given), "saved settings come back as given", answer.json);
    auto path = settings_path(*w.app);
    auto bytes = path ? read_file(*path) : Result<std::string>(fail("no path"));
    require(bytes.has_value(), "the settings file is there");
    auto stored = read_settings_file_text(*bytes);
    require(stored.has_value() && *stored == *given, "the settings file reads back as saved", *bytes);
  }
  return 0;
}
