/*
 * Maps command names to bodies through one fixed table. Each entry has a name, a mode, a blocking
 * flag, and a function that reads its typed arguments through CommandCall::run and then calls the
 * command. dispatch_command finds the entry and runs sync commands at once, with a CommandCall on
 * the stack. For async commands it wraps the call in a shared_ptr and spawns it on one of two
 * pools. This file also defines CommandCall's argument lookup and the wording for calls that end
 * by an exception.
 */
#include "lib/dispatcher.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/commands.hpp"
#include "context/identity.hpp"
#include "core/task_pool.hpp"
#include "lib/command_call.hpp"
#include "recorder/commands.hpp"
#include "settings/settings.hpp"

namespace kasmo {

// These texts become the reason inside arg's wrapper, e.g. "invalid args `id` for command
// `get_meeting`: command get_meeting missing required key id".
Result<const Json*> CommandCall::raw_arg(std::string_view key) const {
  if (std::holds_alternative<RawPayload>(inv_.payload))
    return fail(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", inv_.cmd, key));
  const Json* v = std::get<Json>(inv_.payload).find(key);
  if (!v) return fail(fmt::format("command {} missing required key {}", inv_.cmd, key));
  return v;
}

std::string CommandCall::panic_text(std::exception_ptr e) {
  // One counter for the whole process, starting at 1; being atomic, concurrent workers each get a
  // distinct id. Only calls that end by an exception use up an id.
  static std::atomic<std::uint64_t> next_task{1};
  const std::uint64_t id = next_task++;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    // The exception's message passes through to_json_text before it is put into the text.
    return fmt::format("task {} panicked with message {}", id, to_json_text(x.what()));
  } catch (...) {
    return fmt::format("task {} panicked", id);
  }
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

// Wraps a plain value so that bodies returning plain values still give answer_to the Result it
// expects.
template <class T>
Result<T> ok(T value) {
  return Result<T>(std::move(value));
}

// One table entry: the name and mode that command_table reports, and the function that reads the
// arguments and calls the body.
struct Command {
  CommandInfo info;
  void (*run)(CommandCall&);
  // Async commands whose body blocks (devices, the writer) run as a task of
  // the blocking pool, so that nothing on the async runtime ever delays them.
  bool blocks = false;
};

constexpr auto kSync = CommandMode::Sync;
constexpr auto kAsync = CommandMode::Async;

// Holds 28 entries, in the order command_table reports them. Lookup takes the first matching name,
// so names must not repeat. In each entry the key at each position is read as the type at the same
// position of run's type list.
const Command kCommands[] = {
    {{"me", kAsync},
     [](CommandCall& c) { c.run<Text>({"lang"}, [&](const auto& lang) { return me(c.app(), lang); }); }},
    {{"list_meetings", kAsync},
     [](CommandCall& c) { c.run<Text>({"lang"}, [&](const auto& lang) { return list_meetings(c.app(), lang); }); }},
    {{"search_meetings", kAsync},
     [](CommandCall& c) {
       c.run<Text, Text>({"q", "lang"},
                         [&](const auto& q, const auto& lang) { return search_meetings(c.app(), q, lang); });
     }},
    {{"get_meeting", kAsync},
     [](CommandCall& c) {
       c.run<Text, Text>({"id", "lang"},
                         [&](const auto& id, const auto& lang) { return get_meeting(c.app(), id, lang); });
     }},
    {{"update_meeting", kAsync},
     [](CommandCall& c) {
       // "body" is taken as raw Json and passed on unread; only "id" and "lang" are checked as
       // text.
       c.run<Text, Json, Text>({"id", "body", "lang"}, [&](const auto& id, const auto& body, const auto& lang) {
         return update_meeting(c.app(), id, body, lang);
       });
     }},
    {{"set_action", kAsync},
     [](CommandCall& c) {
       // Read in order as id→Text, index→uint32, done→bool, lang→Text; if "index" fails, "done"
       // and "lang" are never read and the body does not run.
       c.run<Text, Index, Flag, Text>({"id", "index", "done", "lang"},
                                      [&](const auto& id, Index index, Flag done, const auto& lang) {
                                        return set_action(c.app(), id, index, done, lang);
                                      });
     }},
    {{"ask", kAsync},
     [](CommandCall& c) {
       c.run<Text, Text>({"question", "lang"}, [&](const auto& q, const auto& lang) { return ask(c.app(), q, lang); });
     }},
    {{"reprocess", kAsync},
     [](CommandCall& c) {
       c.run<Text, Text>({"id", "lang"},
                         [&](const auto& id, const auto& lang) { return reprocess(c.app(), id, lang); });
     }},
    {{"members", kAsync},
     [](CommandCall& c) { c.run<Text>({"lang"}, [&](const auto& lang) { return members(c.app(), lang); }); }},
    {{"login", kAsync},
     [](CommandCall& c) {
       c.run<Text, Text, Text>({"email", "password", "lang"},
                               [&](const auto& email, const auto& password, const auto& lang) {
                                 return login(c.app(), email, password, lang);
                               });
     }},
    {{"logout", kAsync}, [](CommandCall& c) { c.run<>({}, [&] { return logout(c.app()); }); }},
    {{"set_server_locale", kAsync},
     [](CommandCall& c) {
       c.run<Text, Text>({"locale", "lang"}, [&](const auto& locale, const auto& lang) {
         return set_server_locale(c.app(), locale, lang);
       });
     }},
    {{"delete_account", kAsync},
     [](CommandCall& c) {
       c.run<Text, Text>({"password", "lang"}, [&](const auto& password, const auto& lang) {
         return delete_account(c.app(), password, lang);
       });
     }},
    {{"open_web", kAsync},
     [](CommandCall& c) {
       c.run<Text, Text>({"path", "lang"},
                         [&](const auto& path, const auto& lang) { return open_web(c.app(), path, lang); });
     }},
    {{"audio_file", kAsync},
     [](CommandCall& c) {
       c.run<Text, Text>({"id", "lang"},
                         [&](const auto& id, const auto& lang) { return audio_file(c.app(), id, lang); });
     }},
    {{"upload_recording", kAsync},
     [](CommandCall& c) {
       // "seconds" is read as a double and "participants" as a vector of strings.
       c.run<Text, Text, Text, Number, Texts, Text>(
           {"path", "title", "kind", "seconds", "participants", "lang"},
           [&](const auto& path, const auto& title, const auto& kind, Number seconds, const auto& participants,
               const auto& lang) { return upload_recording(c.app(), path, title, kind, seconds, participants, lang); });
     }},
    {{"start_recording", kAsync}, [](CommandCall& c) { c.run<>({}, [&] { return start_recording(c.app()); }); }, true},
    {{"stop_recording", kAsync}, [](CommandCall& c) { c.run<>({}, [&] { return stop_recording(c.app()); }); }, true},
    {{"pause_recording", kSync},
     [](CommandCall& c) {
       // Sync entries fetch their state before run and capture it by reference; the body runs on
       // this thread before the function returns.
       auto& recorder = c.state<Recorder>();
       c.run<Flag>({"paused"}, [&](Flag paused) { return pause_recording(recorder, paused); });
     }},
    {{"recording_status", kSync},
     [](CommandCall& c) {
       auto& recorder = c.state<Recorder>();
       // recording_status gives a plain value, so ok wraps it into a Result.
       c.run<>({}, [&] { return ok(recording_status(recorder)); });
     }},
    {{"pending_recordings", kSync}, [](CommandCall& c) { c.run<>({}, [&] { return pending_recordings(c.app()); }); }},
    {{"discard_recording", kSync},
     [](CommandCall& c) { c.run<Text>({"path"}, [&](const auto& path) { return discard_recording(c.app(), path); }); }},
    {{"input_devices", kSync}, [](CommandCall& c) { c.run<>({}, [&] { return ok(input_devices(c.app())); }); }},
    {{"has_session", kSync}, [](CommandCall& c) { c.run<>({}, [&] { return ok(has_session(c.app())); }); }},
    {{"api_base", kSync}, [](CommandCall& c) { c.run<>({}, [] { return ok(api_base()); }); }},
    {{"get_settings", kSync},
     [](CommandCall& c) {
       auto& state = c.state<SettingsState>();
       c.run<>({}, [&] { return ok(get_settings(state)); });
     }},
    {{"set_settings", kSync},
     [](CommandCall& c) {
       auto& state = c.state<SettingsState>();
       c.run<Settings>({"settings"}, [&](const Settings& s) { return set_settings(c.app(), state, s); });
     }},
    {{"app_version", kSync}, [](CommandCall& c) { c.run<>({}, [] { return ok(app_version()); }); }},
};

// Built once on first use; initialising a function-local static is thread-safe, so concurrent
// first calls get the same vector.
const std::vector<CommandInfo>& infos() {
  static const std::vector<CommandInfo> list = [] {
    std::vector<CommandInfo> v;
    for (const auto& c : kCommands) v.push_back(c.info);
    return v;
  }();
  return list;
}

}  // namespace

// The span views that static vector, so it stays valid for the rest of the process.
std::span<const CommandInfo> command_table() { return infos(); }

bool dispatch_command(AppHandle& app, Invocation call) {
  const Command* found = nullptr;
  // A linear scan over the table, comparing each name with the whole command string.
  for (const auto& c : kCommands) {
    if (c.info.name == call.cmd) {
      found = &c;
      break;
    }
  }
  if (!found) return false;
  if (found->info.mode == CommandMode::Sync) {
    // The call object lives only on this stack. A sync body that still gave a task would be
    // answered through a copied responder, since run keeps only that.
    CommandCall cc(app, std::move(call));
    found->run(cc);
    return true;
  }
  // Shared ownership keeps the call alive after this function returns, until the pool's worker has
  // run it.
  auto cc = std::make_shared<CommandCall>(app, std::move(call));
  // Of the table entries, only start_recording and stop_recording set blocks and go to the
  // blocking pool.
  TaskPool& pool = found->blocks ? blocking_pool() : async_runtime();
  pool.spawn([cc, run = found->run] {
    try {
      run(*cc);
    } catch (...) {
      cc->answer_panic(std::current_exception());
    }
  });
  return true;
}

}  // namespace kasmo
