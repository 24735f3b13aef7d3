#include "lib/dispatcher.hpp"

#include <memory>
#include <string>
#include <vector>

#include "context/identity.hpp"
#include "core/task_pool.hpp"
#include "lib/command_call.hpp"
#include "settings/settings.hpp"

namespace kasmo {

Result<const Json*> CommandCall::raw_arg(std::string_view key) const {
  if (std::holds_alternative<RawPayload>(inv_.payload))
    return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", inv_.cmd,
                            key));
  const Json* v = std::get<Json>(inv_.payload).find(key);
  if (!v) return fail(fmt::format("command {} missing required key {}", inv_.cmd, key));
  return v;
}

namespace {

using Text = std::string;
using Flag = bool;
using Number = double;
using Index = std::uint32_t;
using Texts = std::vector<std::string>;

std::string app_version() {
  return fmt::format("{}.{}.{}", kPackageVersion.major, kPackageVersion.minor, kPackageVersion.patch);
}

// Bodies that this build does not carry yet answer with an error, never with
// a made-up success.
Result<Json> not_available(const CommandCall& c) { return fail(fmt::format("{}: not available in this build", c.name())); }

template <class... A>
void unavailable(CommandCall& c, const std::array<std::string_view, sizeof...(A)>& keys) {
  c.run<A...>(keys, [&](const auto&...) { return not_available(c); });
}

struct Command {
  CommandInfo info;
  void (*run)(CommandCall&);
};

constexpr auto kSync = CommandMode::Sync;
constexpr auto kAsync = CommandMode::Async;

const Command kCommands[] = {
    {{"me", kAsync}, [](CommandCall& c) { unavailable<Text>(c, {"lang"}); }},
    {{"list_meetings", kAsync}, [](CommandCall& c) { unavailable<Text>(c, {"lang"}); }},
    {{"search_meetings", kAsync}, [](CommandCall& c) { unavailable<Text, Text>(c, {"q", "lang"}); }},
    {{"get_meeting", kAsync}, [](CommandCall& c) { unavailable<Text, Text>(c, {"id", "lang"}); }},
    {{"update_meeting", kAsync}, [](CommandCall& c) { unavailable<Text, Json, Text>(c, {"id", "body", "lang"}); }},
    {{"set_action", kAsync},
     [](CommandCall& c) { unavailable<Text, Index, Flag, Text>(c, {"id", "index", "done", "lang"}); }},
    {{"ask", kAsync}, [](CommandCall& c) { unavailable<Text, Text>(c, {"question", "lang"}); }},
    {{"reprocess", kAsync}, [](CommandCall& c) { unavailable<Text, Text>(c, {"id", "lang"}); }},
    {{"members", kAsync}, [](CommandCall& c) { unavailable<Text>(c, {"lang"}); }},
    {{"login", kAsync}, [](CommandCall& c) { unavailable<Text, Text, Text>(c, {"email", "password", "lang"}); }},
    {{"logout", kAsync}, [](CommandCall& c) { unavailable<>(c, {}); }},
    {{"set_server_locale", kAsync}, [](CommandCall& c) { unavailable<Text, Text>(c, {"locale", "lang"}); }},
    {{"delete_account", kAsync}, [](CommandCall& c) { unavailable<Text, Text>(c, {"password", "lang"}); }},
    {{"open_web", kAsync}, [](CommandCall& c) { unavailable<Text, Text>(c, {"path", "lang"}); }},
    {{"audio_file", kAsync}, [](CommandCall& c) { unavailable<Text, Text>(c, {"id", "lang"}); }},
    {{"upload_recording", kAsync},
     [](CommandCall& c) {
       unavailable<Text, Text, Text, Number, Texts, Text>(c, {"path", "title", "kind", "seconds", "participants", "lang"});
     }},
    {{"start_recording", kAsync}, [](CommandCall& c) { unavailable<>(c, {}); }},
    {{"stop_recording", kAsync}, [](CommandCall& c) { unavailable<>(c, {}); }},
    {{"pause_recording", kSync}, [](CommandCall& c) { unavailable<Flag>(c, {"paused"}); }},
    {{"recording_status", kSync}, [](CommandCall& c) { unavailable<>(c, {}); }},
    {{"pending_recordings", kSync}, [](CommandCall& c) { unavailable<>(c, {}); }},
    {{"discard_recording", kSync}, [](CommandCall& c) { unavailable<Text>(c, {"path"}); }},
    {{"input_devices", kSync}, [](CommandCall& c) { unavailable<>(c, {}); }},
    {{"has_session", kSync}, [](CommandCall& c) { unavailable<>(c, {}); }},
    {{"api_base", kSync}, [](CommandCall& c) { unavailable<>(c, {}); }},
    {{"get_settings", kSync},
     [](CommandCall& c) { c.run<>({}, [&] { return Result<Settings>(get_settings(c.state<SettingsState>())); }); }},
    {{"set_settings", kSync},
     [](CommandCall& c) {
       auto& state = c.state<SettingsState>();
       c.run<Settings>({"settings"}, [&](const Settings& s) { return set_settings(c.app(), state, s); });
     }},
    {{"app_version", kSync}, [](CommandCall& c) { c.run<>({}, [] { return Result<std::string>(app_version()); }); }},
};

const std::vector<CommandInfo>& infos() {
  static const std::vector<CommandInfo> list = [] {
    std::vector<CommandInfo> v;
    for (const auto& c : kCommands) v.push_back(c.info);
    return v;
  }();
  return list;
}

}  // namespace

std::span<const CommandInfo> command_table() { return infos(); }

bool dispatch_command(AppHandle& app, Invocation call) {
  const Command* found = nullptr;
  for (const auto& c : kCommands) {
    if (c.info.name == call.cmd) {
      found = &c;
      break;
    }
  }
  if (!found) return false;
  if (found->info.mode == CommandMode::Sync) {
    CommandCall cc(app, std::move(call));
    found->run(cc);
    return true;
  }
  auto cc = std::make_shared<CommandCall>(app, std::move(call));
  async_runtime().spawn([cc, run = found->run] { run(*cc); });
  return true;
}

}  // namespace kasmo
